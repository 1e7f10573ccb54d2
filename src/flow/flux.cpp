#include "flow/flux.hpp"
#include "flow/flow_rounding.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vesk::kernels {

void fluxScales(const ExecSpace& space, const GridGeo& g, const MacFieldViews& field, Float3 spacing,
                FluxAccumulators& acc) {
  const FieldView u = field.u, v = field.v, w = field.w, ox = field.ox, oy = field.oy, oz = field.oz;
  const bool opennessGiven = field.opennessGiven;
  const int64_t n = voxelCount(g);
  double flow = 0.0, open = 1.0;  // the largest |openness * velocity| and openness
  Kokkos::parallel_reduce(
      "vesk::flow::flux_bound", Policy1D(space, 0, n),
      KOKKOS_LAMBDA(int64_t i, double& m) {
        const double a = opennessGiven ? std::fabs(ox(i) * u(i)) : std::fabs(u(i));
        const double b = opennessGiven ? std::fabs(oy(i) * v(i)) : std::fabs(v(i));
        const double c = opennessGiven ? std::fabs(oz(i) * w(i)) : std::fabs(w(i));
        m = std::max(m, std::max(a, std::max(b, c)));
      },
      Kokkos::Max<double>(flow));
  if (opennessGiven)
    Kokkos::parallel_reduce(
        "vesk::flow::openness_bound", Policy1D(space, 0, n),
        KOKKOS_LAMBDA(int64_t i, double& m) { m = std::max(m, std::max(ox(i), std::max(oy(i), oz(i)))); },
        Kokkos::Max<double>(open));
  space.fence();
  const double sx = spacing.x, sy = spacing.y, sz = spacing.z;
  const double area = std::max(sz * sy, std::max(sz * sx, sy * sx));
  const double period = std::max(g.nx * sx, std::max(g.ny * sy, g.nz * sz));
  const double faces = 3.0 * double(n);
  const double flowBound = flow * area, areaBound = std::max(open, 0.0) * area,
               offsetBound = areaBound * period;  // |nearest image| <= period / 2
  // No sum exceeds faces * bound (and a little, from rounding: the scales leave a factor of
  // two). Where twice that leaves the double range, a total or a plane's partial sum on the
  // way could overflow, and the results would be inf or worse.
  if (!std::isfinite(2.0 * flowBound * faces) || !std::isfinite(2.0 * offsetBound * faces))
    throw std::runtime_error("the flow fields and spacing give flux sums beyond the range of double");
  acc.flow = fixedScaleFor(flowBound, faces);
  acc.area = fixedScaleFor(areaBound, faces);
  acc.offset = fixedScaleFor(offsetBound, faces);
}

void throatFlux(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const MacFieldViews& field,
                const FaceThroats& faces, const AnchorViews& anchors, Float3 origin, Float3 spacing,
                const FluxAccumulators& acc) {
  const FieldView u = field.u, v = field.v, w = field.w, ox = field.ox, oy = field.oy, oz = field.oz;
  const bool opennessGiven = field.opennessGiven;
  const LongView fpar = faces.fpar, throatAt = faces.throatAt;
  const FieldView ancX = anchors.x, ancY = anchors.y, ancZ = anchors.z;
  const double area[3] = {double(spacing.z) * spacing.y, double(spacing.z) * spacing.x,
                          double(spacing.y) * spacing.x};
  const double Ax = area[0], Ay = area[1], Az = area[2];
  const double Lx = double(g.nx) * double(spacing.x), Ly = double(g.ny) * double(spacing.y),
               Lz = double(g.nz) * double(spacing.z);
  const FluxAccumulators a = acc;
  const FaceList l = faces.list;
  // One z-plane per worker. A plane meets the same pores and throats over and over, so
  // its sums are kept in small direct-mapped tables and added to the shared totals when
  // an entry is taken by another pore or throat, or at the plane's end: few atomic adds.
  // A plane's partial sums do not depend on the worker that forms them, and the totals
  // add them exactly, so the results do not depend on the number of workers.
  Kokkos::parallel_for(
      "vesk::flow::throat_flux", Policy1D(space, 0, int64_t(g.nz)), KOKKOS_LAMBDA(int64_t zTask) {
        const int32_t z = int32_t(zTask);
        constexpr int kSlots = 1024;
        int32_t resLabel[kSlots];
        double resSum[kSlots];
        int64_t thId[kSlots];
        double thSum[kSlots][5];
        for (int k = 0; k < kSlots; ++k) resLabel[k] = 0, thId[k] = -1;
        auto flushResidual = [&](int k) {
          if (resLabel[k] > 0) atomicAddFixed(a.resid, resLabel[k] - 1, resSum[k], a.flow);
        };
        auto addResidual = [&](int32_t label, double J) {
          const int k = label & (kSlots - 1);
          if (resLabel[k] != label) {
            flushResidual(k);
            resLabel[k] = label;
            resSum[k] = 0.0;
          }
          resSum[k] += J;
        };
        auto flushThroat = [&](int k) {
          const int64_t d = thId[k];
          if (d < 0) return;
          atomicAddFixed(a.Q, d, thSum[k][0], a.flow);
          atomicAddFixed(a.A, d, thSum[k][1], a.area);
          atomicAddFixed(a.Cx, d, thSum[k][2], a.offset);
          atomicAddFixed(a.Cy, d, thSum[k][3], a.offset);
          atomicAddFixed(a.Cz, d, thSum[k][4], a.offset);
        };
        for (int32_t y = 0; y < g.ny; ++y) {
          const ForwardRow fw = forwardRow(g, int64_t(z) * g.ny + y);
          for (int32_t x = 0; x < g.nx; ++x) {
            const int64_t c = fw.row + x;
            const int32_t E = flowLab(c);
            for (int ax = 0; ax < 3; ++ax) {
              const int64_t cn = fw.along(ax, x);
              const int32_t I = flowLab(cn);
              if (E == I) continue;
              const double vel = ax == 0 ? u(cn) : ax == 1 ? v(cn) : w(cn);
              const double o = opennessGiven ? (ax == 0 ? ox(cn) : ax == 1 ? oy(cn) : oz(cn)) : 1.0;
              const double S = ax == 0 ? Ax : ax == 1 ? Ay : Az;
              const double J = (o * vel) * S;
              if (E > 0) addResidual(E, J);
              if (I > 0) addResidual(I, -J);
              if (l.kind(3 * c + ax) == kNoFace) continue;  // not an interface face: no throat
              const int64_t d = throatAt(fpar(listPlace(l, c, int64_t(z) * g.ny + y, ax)));
              const double wt = S * o;
              const double px = (x + (ax == 0 ? 0.5 : 0.0)) * double(spacing.x) + double(origin.x);
              const double py = (y + (ax == 1 ? 0.5 : 0.0)) * double(spacing.y) + double(origin.y);
              const double pz = (z + (ax == 2 ? 0.5 : 0.0)) * double(spacing.z) + double(origin.z);
              const int32_t lo = E < I ? E : I;
              double dx = px - ancX(lo - 1), dy = py - ancY(lo - 1), dz = pz - ancZ(lo - 1);
              dx = flowNearestImage(dx, Lx);
              dy = flowNearestImage(dy, Ly);
              dz = flowNearestImage(dz, Lz);
              const int k = int(d & (kSlots - 1));
              if (thId[k] != d) {
                flushThroat(k);
                thId[k] = d;
                for (int m = 0; m < 5; ++m) thSum[k][m] = 0.0;
              }
              thSum[k][0] += E < I ? J : -J;
              thSum[k][1] += wt;
              thSum[k][2] += dx * wt;
              thSum[k][3] += dy * wt;
              thSum[k][4] += dz * wt;
            }
          }
        }
        for (int k = 0; k < kSlots; ++k) {
          flushResidual(k);
          flushThroat(k);
        }
      });
  space.fence();
}

}  // namespace vesk::kernels

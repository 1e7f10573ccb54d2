#include "flow/flux.hpp"

#include <cmath>

namespace vesk::kernels {

void throatFlux(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const FieldView& u,
                const FieldView& v, const FieldView& w, const FieldView& ox, const FieldView& oy, const FieldView& oz,
                bool opennessGiven, const FaceList& list, const LongView& fpar, const LongView& throatAt,
                const FieldView& ancX, const FieldView& ancY, const FieldView& ancZ, Float3 origin, Float3 spacing,
                const FluxAccumulators& acc) {
  const double area[3] = {double(spacing.z) * spacing.y, double(spacing.z) * spacing.x,
                          double(spacing.y) * spacing.x};
  const double Ax = area[0], Ay = area[1], Az = area[2];
  const double Lx = double(g.nx) * double(spacing.x), Ly = double(g.ny) * double(spacing.y),
               Lz = double(g.nz) * double(spacing.z);
  const FluxAccumulators a = acc;
  const FaceList l = list;
  // One x-row per worker. Runs of faces along x mostly share a label and a throat, so
  // sums are kept in registers while the label (or throat) repeats and added to the
  // shared totals once a run ends: far fewer atomic adds.
  Kokkos::parallel_for(
      "vesk::throat_flux", Policy1D(space, 0, int64_t(g.ny) * g.nz), KOKKOS_LAMBDA(int64_t r) {
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        const int64_t rowY = (int64_t(z) * g.ny + stepWrap(y, 1, g.ny)) * g.nx;
        const int64_t rowZ = (int64_t(stepWrap(z, 1, g.nz)) * g.ny + y) * g.nx;
        struct Residual {
          int32_t label = 0;
          double sum = 0.0;
        };
        struct Throat {
          int64_t d = -1;
          double Q = 0.0, A = 0.0, Cx = 0.0, Cy = 0.0, Cz = 0.0;
        };
        Residual out, in[3];
        Throat th[3];
        auto addResidual = [&](Residual& s, int32_t label, double J) {
          if (label != s.label) {
            if (s.label > 0) Kokkos::atomic_add(&a.resid(s.label - 1), s.sum);
            s.label = label;
            s.sum = 0.0;
          }
          s.sum += J;
        };
        auto flushThroat = [&](Throat& t) {
          if (t.d < 0) return;
          Kokkos::atomic_add(&a.Q(t.d), t.Q);
          Kokkos::atomic_add(&a.A(t.d), t.A);
          Kokkos::atomic_add(&a.Cx(t.d), t.Cx);
          Kokkos::atomic_add(&a.Cy(t.d), t.Cy);
          Kokkos::atomic_add(&a.Cz(t.d), t.Cz);
          t = Throat();
        };
        for (int32_t x = 0; x < g.nx; ++x) {
          const int64_t c = r * g.nx + x;
          const int32_t E = flowLab(c);
          const int64_t next[3] = {r * g.nx + stepWrap(x, 1, g.nx), rowY + x, rowZ + x};
          for (int ax = 0; ax < 3; ++ax) {
            const int64_t cn = next[ax];
            const int32_t I = flowLab(cn);
            if (E == I) continue;
            const double vel = ax == 0 ? u(cn) : ax == 1 ? v(cn) : w(cn);
            const double o = opennessGiven ? (ax == 0 ? ox(cn) : ax == 1 ? oy(cn) : oz(cn)) : 1.0;
            const double S = ax == 0 ? Ax : ax == 1 ? Ay : Az;
            const double J = (o * vel) * S;
            if (E > 0) addResidual(out, E, J);
            if (I > 0) addResidual(in[ax], I, -J);
            if (l.kind(3 * c + ax) == kNoFace) continue;  // not an interface face: no throat
            const int64_t d = throatAt(fpar(listPlace(l, c, ax)));
            Throat& t = th[ax];
            if (d != t.d) {
              flushThroat(t);
              t.d = d;
            }
            const double wt = S * o;
            t.Q += E < I ? J : -J;
            t.A += wt;
            const double px = (x + (ax == 0 ? 0.5 : 0.0)) * double(spacing.x) + double(origin.x);
            const double py = (y + (ax == 1 ? 0.5 : 0.0)) * double(spacing.y) + double(origin.y);
            const double pz = (z + (ax == 2 ? 0.5 : 0.0)) * double(spacing.z) + double(origin.z);
            const int32_t lo = E < I ? E : I;
            double dx = px - ancX(lo - 1), dy = py - ancY(lo - 1), dz = pz - ancZ(lo - 1);
            dx -= std::round(dx / Lx) * Lx;  // nearest periodic image; round() takes halves away from zero
            dy -= std::round(dy / Ly) * Ly;
            dz -= std::round(dz / Lz) * Lz;
            t.Cx += dx * wt;
            t.Cy += dy * wt;
            t.Cz += dz * wt;
          }
        }
        addResidual(out, 0, 0.0);
        for (int ax = 0; ax < 3; ++ax) {
          addResidual(in[ax], 0, 0.0);
          flushThroat(th[ax]);
        }
      });
  space.fence();
}

}  // namespace vesk::kernels

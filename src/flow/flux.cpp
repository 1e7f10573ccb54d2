#include "flow/flux.hpp"

#include <cmath>


namespace vesk::kernels {

void throatFlux(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const FieldView& u,
                const FieldView& v, const FieldView& w, const FieldView& ox, const FieldView& oy, const FieldView& oz,
                bool opennessGiven, const FaceList& list, const LongView& fpar, const LongView& throatAt,
                const FieldView& ancX,
                const FieldView& ancY, const FieldView& ancZ, Float3 origin, Float3 spacing,
                const FluxAccumulators& acc) {
  const double area[3] = {double(spacing.z) * spacing.y, double(spacing.z) * spacing.x,
                          double(spacing.y) * spacing.x};
  const double Ax = area[0], Ay = area[1], Az = area[2];
  const double Lx = double(g.nx) * double(spacing.x), Ly = double(g.ny) * double(spacing.y),
               Lz = double(g.nz) * double(spacing.z);
  const FluxAccumulators a = acc;
  Kokkos::parallel_for(
      "vesk::throat_flux", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const Block27 blk = blockAround(g, x, y, z);
        const int64_t c = blk.at(0, 0, 0);
        const int32_t E = flowLab(c);
        for (int ax = 0; ax < 3; ++ax) {
          const int64_t cn = neighbourAlong(blk, ax);
          const int32_t I = flowLab(cn);
          if (E == I) continue;
          const double vel = ax == 0 ? u(cn) : ax == 1 ? v(cn) : w(cn);
          const double o = opennessGiven ? (ax == 0 ? ox(cn) : ax == 1 ? oy(cn) : oz(cn)) : 1.0;
          const double S = ax == 0 ? Ax : ax == 1 ? Ay : Az;
          const double J = (o * vel) * S;
          if (E > 0) Kokkos::atomic_add(&a.resid(E - 1), J);
          if (I > 0) Kokkos::atomic_add(&a.resid(I - 1), -J);
          if (list.kind(3 * c + ax) == kNoFace) continue;  // not an interface face: no throat
          const int64_t d = throatAt(fpar(listPlace(list, c, ax)));
          const double wt = S * o;
          Kokkos::atomic_add(&a.Q(d), E < I ? J : -J);
          Kokkos::atomic_add(&a.A(d), wt);
          const double px = (x + (ax == 0 ? 0.5 : 0.0)) * double(spacing.x) + double(origin.x);
          const double py = (y + (ax == 1 ? 0.5 : 0.0)) * double(spacing.y) + double(origin.y);
          const double pz = (z + (ax == 2 ? 0.5 : 0.0)) * double(spacing.z) + double(origin.z);
          const int32_t lo = E < I ? E : I;
          double dx = px - ancX(lo - 1), dy = py - ancY(lo - 1), dz = pz - ancZ(lo - 1);
          dx -= std::round(dx / Lx) * Lx;  // nearest periodic image; round() takes halves away from zero
          dy -= std::round(dy / Ly) * Ly;
          dz -= std::round(dz / Lz) * Lz;
          Kokkos::atomic_add(&a.Cx(d), dx * wt);
          Kokkos::atomic_add(&a.Cy(d), dy * wt);
          Kokkos::atomic_add(&a.Cz(d), dz * wt);
        }
      });
  space.fence();
}

}  // namespace vesk::kernels

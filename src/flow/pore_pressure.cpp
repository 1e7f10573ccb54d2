/*
 * Samples the voxel pressure field at each pore's centre by trilinear interpolation between the
 * eight surrounding voxel centres, wrapping around the periodic grid.
 */
#include "flow/pore_pressure.hpp"

#include <cmath>

namespace vesk::kernels {

// The output needs at least as many slots as there are pores; the closing fence makes it ready to
// read on return.
void porePressure(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const Pore*, MemSpace>& pores,
                  const FieldView& p, Float3 origin, Float3 spacing, const Kokkos::View<double*, MemSpace>& out) {
  Kokkos::parallel_for(
      "vesk::flow::pore_pressure", Kokkos::RangePolicy<ExecSpace>(space, 0, int32_t(pores.extent(0))),
      KOKKOS_LAMBDA(int32_t k) {
        const Pore q = pores(k);
        const double X = double((q.x - origin.x) / spacing.x), Y = double((q.y - origin.y) / spacing.y),
                     Z = double((q.z - origin.z) / spacing.z);
        const double flX = std::floor(X), flY = std::floor(Y), flZ = std::floor(Z);
        const double fx = X - flX, fy = Y - flY, fz = Z - flZ;
        auto wrapIdx = [](int64_t a, int64_t m) {
          const int64_t r = a % m;
          // The remainder keeps the dividend's sign, so with m = 8, -1 becomes 7 and 8 becomes 0.
          // On an axis one voxel wide both neighbours are voxel 0.
          return r < 0 ? r + m : r;
        };
        const int64_t x0 = wrapIdx(int64_t(flX), g.nx), x1 = wrapIdx(int64_t(flX) + 1, g.nx);
        const int64_t y0 = wrapIdx(int64_t(flY), g.ny), y1 = wrapIdx(int64_t(flY) + 1, g.ny);
        const int64_t z0 = wrapIdx(int64_t(flZ), g.nz), z1 = wrapIdx(int64_t(flZ) + 1, g.nz);
        auto P = [&](int64_t xi, int64_t yi, int64_t zi) { return p((zi * g.ny + yi) * g.nx + xi); };
        // The weights sum to one, so a uniform pressure is kept up to rounding. Corners of zero
        // weight are still read, so a NaN there reaches the result.
        out(k) = (1 - fx) * (1 - fy) * (1 - fz) * P(x0, y0, z0) + fx * (1 - fy) * (1 - fz) * P(x1, y0, z0) +
                 (1 - fx) * fy * (1 - fz) * P(x0, y1, z0) + fx * fy * (1 - fz) * P(x1, y1, z0) +
                 (1 - fx) * (1 - fy) * fz * P(x0, y0, z1) + fx * (1 - fy) * fz * P(x1, y0, z1) +
                 (1 - fx) * fy * fz * P(x0, y1, z1) + fx * fy * fz * P(x1, y1, z1);
      });
  space.fence();
}

}  // namespace vesk::kernels

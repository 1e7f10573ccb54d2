#include "pores/detect.hpp"

#include "grid/staging.hpp"

namespace vesk {
namespace kernels {

void detectPores(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const float*, MemSpace>& sdf,
                 Float3 origin, Float3 spacing, const Kokkos::View<Pore*, MemSpace>& pores,
                 const Kokkos::View<int32_t, MemSpace>& counter, int32_t capacity) {
  Kokkos::parallel_for(
      "vesk::extract_pores", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const int64_t c = (int64_t(z) * g.ny + y) * g.nx + x;
        const float v = sdf(c);
        if (v <= 0.0f) return;
        const bool interior = x > 0 && x < g.nx - 1 && y > 0 && y < g.ny - 1 && z > 0 && z < g.nz - 1;
        const Block27 blk = interior ? Block27{} : blockAround(g, x, y, z);
        const int64_t sy = g.nx, sz = int64_t(g.nx) * g.ny;
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              if (dx == 0 && dy == 0 && dz == 0) continue;
              const int64_t m = interior ? c + dz * sz + dy * sy + dx : blk.at(dx, dy, dz);
              const float u = sdf(m);
              if (u > v || (u == v && m > c)) return;
            }
        const int32_t k = Kokkos::atomic_fetch_add(&counter(), 1);
        if (k < capacity)
          pores(k) = poreFromPeak(g, sdf, x, y, z, origin.x, origin.y, origin.z, spacing.x, spacing.y, spacing.z);
      });
  space.fence();
}

}  // namespace kernels

std::vector<Pore> extractPoresView(const Kokkos::View<const float*, MemSpace>& sdf, const GridGeo& g, Float3 origin,
                                   Float3 spacing) {
  ExecSpace space;
  Kokkos::View<int32_t, MemSpace> counter("counter");
  int32_t capacity = kMaxPores;
  for (;;) {
    Kokkos::View<Pore*, MemSpace> pores(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::pores"),
                                        size_t(capacity));
    Kokkos::deep_copy(counter, 0);
    kernels::detectPores(space, g, sdf, origin, spacing, pores, counter, capacity);
    int32_t n = 0;
    Kokkos::deep_copy(n, counter);
    if (n > capacity) {  // more maxima than slots: run again with room for every one
      capacity = n;
      continue;
    }
    std::vector<Pore> out(static_cast<size_t>(n));
    copyToHost(out.data(), pores, out.size());
    return out;
  }
}

std::vector<Pore> extractPores(const float* sdf, const GridGeo& g, Float3 origin, Float3 spacing) {
  const int64_t n = voxelCount(g);
  if (n == 0) return {};
  const ProfilingRegion region("vesk::extract_pores");
  return extractPoresView(uploadView("sdf", sdf, size_t(n)), g, origin, spacing);
}

}  // namespace vesk

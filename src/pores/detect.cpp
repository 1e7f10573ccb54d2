#include "pores/detect.hpp"

#include "grid/staging.hpp"
#include "segmentation/walk.hpp"

namespace vesk {
namespace kernels {

void detectPores(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const float*, MemSpace>& sdf,
                 Float3 origin, Float3 spacing, const Kokkos::View<Pore*, MemSpace>& pores,
                 const Kokkos::View<int32_t, MemSpace>& counter, int32_t capacity) {
  // A pore voxel is a maximum exactly when the walk's move from it stays on it: no
  // neighbour is larger, and none equal with a larger index.
  voxelMoves(space, g, sdf, "vesk::pores::extract_pores", KOKKOS_LAMBDA(int64_t v, int32_t move) {
    if (move != int32_t(v) || !(sdf(v) > 0.0f)) return;
    const int32_t k = Kokkos::atomic_fetch_add(&counter(), 1);
    if (k >= capacity) return;
    int32_t x, y, z;
    coordsOf(g, v, x, y, z);
    pores(k) = poreFromPeak(g, sdf, x, y, z, origin, spacing);
  });
}

}  // namespace kernels

std::vector<Pore> extractPoresView(const ExecSpace& space, const Kokkos::View<const float*, MemSpace>& sdf,
                                   const GridGeo& g, Float3 origin, Float3 spacing) {
  Kokkos::View<int32_t, MemSpace> counter("vesk::pores::peak_count");
  int32_t capacity = kMaxPores;
  for (;;) {
    Kokkos::View<Pore*, MemSpace> pores(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::pores::detected"),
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
  return extractPoresView(ExecSpace(), uploadView("vesk::pores::sdf", sdf, size_t(n)), g, origin, spacing);
}

}  // namespace vesk

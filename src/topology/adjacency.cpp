#include "topology/adjacency.hpp"

#include <algorithm>

namespace vesk {
namespace kernels {

void boundaryPairs(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const int32_t*, MemSpace>& labels,
                   const IntView& pairs, const FlagView& cnt, int64_t capacity) {
  Kokkos::parallel_for(
      "vesk::boundary_pairs", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const Block27 blk = blockAround(g, x, y, z);
        const int32_t L = labels(blk.at(0, 0, 0));
        const int64_t nbr[3] = {blk.at(1, 0, 0), blk.at(0, 1, 0), blk.at(0, 0, 1)};
        for (int a = 0; a < 3; ++a) {
          const int32_t B = labels(nbr[a]);
          if (L == B) continue;
          const int32_t s = Kokkos::atomic_fetch_add(&cnt(), 1);
          if (int64_t(s) < capacity) {
            pairs(2 * int64_t(s)) = L < B ? L : B;
            pairs(2 * int64_t(s) + 1) = L < B ? B : L;
          }
        }
      });
  space.fence();
}

}  // namespace kernels

std::vector<LabelPair> labelPairs(const Kokkos::View<const int32_t*, MemSpace>& labels, int32_t nx, int32_t ny,
                                  int32_t nz) {
  ExecSpace space;
  const GridGeo g{nx, ny, nz, 0};
  const int64_t n = voxelCount(g);
  IntView pairs("pairs", size_t(6 * n));
  FlagView cnt("cnt");
  Kokkos::deep_copy(cnt, 0);
  kernels::boundaryPairs(space, g, labels, pairs, cnt, 3 * n);
  int32_t count = 0;
  Kokkos::deep_copy(count, cnt);
  const int64_t k = std::min<int64_t>(count, 3 * n);

  std::vector<LabelPair> out(static_cast<size_t>(k));
  if (k > 0) {
    Kokkos::View<int32_t*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged> host(reinterpret_cast<int32_t*>(out.data()),
                                                                            size_t(2 * k));
    Kokkos::deep_copy(host, Kokkos::subview(pairs, std::make_pair(size_t(0), size_t(2 * k))));
  }
  std::sort(out.begin(), out.end(),
            [](const LabelPair& l, const LabelPair& r) { return l.a != r.a ? l.a < r.a : l.b < r.b; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const LabelPair& l, const LabelPair& r) { return l.a == r.a && l.b == r.b; }),
            out.end());
  out.shrink_to_fit();
  return out;
}

std::vector<LabelPair> extractTopology(const int32_t* labels, int64_t n, int32_t nx, int32_t ny, int32_t nz) {
  if (n == 0) return {};
  IntView seg("seg", size_t(n));
  Kokkos::deep_copy(seg, Kokkos::View<const int32_t*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(labels, size_t(n)));
  return labelPairs(seg, nx, ny, nz);
}

}  // namespace vesk

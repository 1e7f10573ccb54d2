#include "topology/adjacency.hpp"

#include <algorithm>

#include "grid/scan.hpp"
#include "grid/sort_unique.hpp"
#include "grid/staging.hpp"
#include "topology/row_faces.hpp"

namespace vesk {
namespace kernels {
namespace {

// The label pairs of one x-row. A row tends to repeat the same few pairs, so pairs
// the row emitted a moment ago are skipped: the list is deduplicated at the end
// anyway, and this keeps it short.
template <class Labels, class Emit>
KOKKOS_INLINE_FUNCTION void rowPairs(const GridGeo& g, const Labels& labels, int32_t y, int32_t z, Emit&& emit) {
  constexpr int kRecent = 4;
  uint64_t recent[kRecent] = {~uint64_t(0), ~uint64_t(0), ~uint64_t(0), ~uint64_t(0)};
  int next = 0;
  forRowFaces(g, labels, y, z, [&](int64_t, int, int32_t L, int32_t B, int64_t) {
    const uint64_t key = pairKey(L, B);
    bool seen = false;
    for (int r = 0; r < kRecent; ++r) seen = seen || recent[r] == key;
    if (seen) return;
    recent[next] = key;
    next = (next + 1) % kRecent;
    emit(key);
  });
}

}  // namespace

void boundaryPairs(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const int32_t*, MemSpace>& labels,
                   const LongView& rowOffset, const Kokkos::View<uint64_t*, MemSpace>& keys) {
  const int64_t rows = rowCount(g);
  const int64_t total = int64_t(keys.extent(0));
  Kokkos::parallel_for(
      "vesk::boundary_pairs", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        // The row's slice ends where the next one starts: labels changed since the
        // count (another thread writing the caller's array) cannot write past it.
        int64_t s = rowOffset(r);
        const int64_t end = r + 1 < rows ? rowOffset(r + 1) : total;
        rowPairs(g, labels, int32_t(r % g.ny), int32_t(r / g.ny), [&](uint64_t key) {
          if (s < end) keys(s++) = key;
        });
      });
  space.fence();
}

int64_t boundaryPairOffsets(const ExecSpace& space, const GridGeo& g,
                            const Kokkos::View<const int32_t*, MemSpace>& labels, const LongView& rowOffset) {
  const int64_t rows = rowCount(g);
  Kokkos::parallel_for(
      "vesk::boundary_pairs_count", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        int64_t c = 0;
        rowPairs(g, labels, int32_t(r % g.ny), int32_t(r / g.ny), [&](uint64_t) { ++c; });
        rowOffset(r) = c;
      });
  space.fence();
  return exclusiveScan(space, rowOffset, "vesk::boundary_pairs_scan");
}

}  // namespace kernels

std::vector<LabelPair> labelPairs(const Kokkos::View<const int32_t*, MemSpace>& labels, int32_t nx, int32_t ny,
                                  int32_t nz) {
  ExecSpace space;
  const GridGeo g{nx, ny, nz, 0};
  // Count per row, then fill: the pair buffer is exactly as long as the list.
  LongView rowOffset("pairs_offset", size_t(int64_t(ny) * nz));
  const int64_t k = kernels::boundaryPairOffsets(space, g, labels, rowOffset);
  Kokkos::View<uint64_t*, MemSpace> keys("pairs", size_t(k));
  kernels::boundaryPairs(space, g, labels, rowOffset, keys);

  std::vector<uint64_t> sorted = toHost(keys);
  keys = Kokkos::View<uint64_t*, MemSpace>();
  const ProfilingRegion region("vesk::label_pairs_sort");
  sortUnique(sorted);
  std::vector<LabelPair> out(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) out[i] = pairOfKey(sorted[i]);
  return out;
}

std::vector<LabelPair> extractTopology(const int32_t* labels, int64_t n, int32_t nx, int32_t ny, int32_t nz) {
  if (n == 0) return {};
  return labelPairs(uploadView("seg", labels, size_t(n)), nx, ny, nz);
}

}  // namespace vesk

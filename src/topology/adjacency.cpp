/*
 * Finds the label pairs that meet across voxel faces, one x-row at a time, as 64-bit keys that the
 * host finally sorts and deduplicates. Without room in a workspace, every row is passed over
 * twice: a counting pass whose scan gives the row offsets, then a writing pass that relies on
 * them. With room, a single pass writes into fixed slots per row, and the rows that overflow go
 * through the two-pass route. Both routes share the same row walk, so on unchanged labels the
 * count and the write agree. Duplicates may therefore survive until the final sort.
 */
#include "topology/adjacency.hpp"

#include <algorithm>
#include <string>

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
  // The ring starts with all-ones keys, so it relies on no real pair having that key.
  uint64_t recent[kRecent] = {~uint64_t(0), ~uint64_t(0), ~uint64_t(0), ~uint64_t(0)};
  int next = 0;
  forRowFaces(g, labels, y, z, [&](int64_t, int, int32_t L, int32_t B, int64_t) {
    const uint64_t key = pairKey(L, B);
    bool seen = false;
    for (int r = 0; r < kRecent; ++r) seen = seen || recent[r] == key;
    if (seen) return;
    recent[next] = key;
    // The oldest entry is replaced, whether or not it matched recently. With keys A B C D E, E
    // overwrites A, and a later A is emitted again.
    next = (next + 1) % kRecent;
    emit(key);
  });
}

}  // namespace

void boundaryPairs(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const int32_t*, MemSpace>& labels,
                   const LongView& rowOffset, const Kokkos::View<uint64_t*, MemSpace>& keys, const LongView& rowList) {
  // An empty rowList means every row, not no rows, so a caller with nothing to redo must not call
  // at all.
  const bool listed = rowList.extent(0) > 0;
  const int64_t rows = listed ? int64_t(rowList.extent(0)) : rowCount(g);
  const int64_t total = int64_t(keys.extent(0));
  Kokkos::parallel_for(
      "vesk::adjacency::boundary_pairs", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t j) {
        // The row's slice ends where the next one starts: labels changed since the
        // count (another thread writing the caller's array) cannot write past it.
        int64_t s = rowOffset(j);
        const int64_t end = j + 1 < rows ? rowOffset(j + 1) : total;
        // A row number is z * ny + y: with ny = 3, row 7 is y = 1, z = 2.
        const int64_t r = listed ? rowList(j) : j;
        rowPairs(g, labels, int32_t(r % g.ny), int32_t(r / g.ny), [&](uint64_t key) {
          if (s < end) keys(s++) = key;
        });
      });
  space.fence();
}

void boundaryPairsInSlots(const ExecSpace& space, const GridGeo& g,
                          const Kokkos::View<const int32_t*, MemSpace>& labels,
                          const Kokkos::View<uint64_t*, MemSpace, Kokkos::MemoryUnmanaged>& slots, int64_t cap,
                          const LongView& counts) {
  Kokkos::parallel_for(
      "vesk::adjacency::boundary_pairs_slots", Policy1D(space, 0, rowCount(g)), KOKKOS_LAMBDA(int64_t r) {
        const int64_t base = r * cap;
        int64_t c = 0;
        rowPairs(g, labels, int32_t(r % g.ny), int32_t(r / g.ny), [&](uint64_t key) {
          if (c < cap) slots(base + c) = key;
          // Counting goes on past cap, so counts(r) > cap tells the caller that the row's slots
          // are incomplete.
          ++c;
        });
        counts(r) = c;
      });
  space.fence();
}

int64_t boundaryPairOffsets(const ExecSpace& space, const GridGeo& g,
                            const Kokkos::View<const int32_t*, MemSpace>& labels, const LongView& rowOffset,
                            const LongView& rowList) {
  const bool listed = rowList.extent(0) > 0;
  const int64_t rows = listed ? int64_t(rowList.extent(0)) : rowCount(g);
  Kokkos::parallel_for(
      "vesk::adjacency::boundary_pairs_count", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t j) {
        int64_t c = 0;
        const int64_t r = listed ? rowList(j) : j;
        rowPairs(g, labels, int32_t(r % g.ny), int32_t(r / g.ny), [&](uint64_t) { ++c; });
        rowOffset(j) = c;
      });
  space.fence();
  // The counts become starts in place: 2, 0, 3 turn into 0, 2, 2 with total 5. An empty row gets a
  // slice that ends where it begins.
  return exclusiveScan(space, rowOffset, "vesk::adjacency::boundary_pairs_scan");
}

}  // namespace kernels

namespace {

// Every row's pairs, counted first, then written to their own slices.
std::vector<uint64_t> countedPairs(const ExecSpace& space, const GridGeo& g,
                                   const Kokkos::View<const int32_t*, MemSpace>& labels, const LongView& rowList) {
  const int64_t rows = rowList.extent(0) > 0 ? int64_t(rowList.extent(0)) : rowCount(g);
  LongView rowOffset(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("pairs_offset")), size_t(rows));
  const int64_t k = kernels::boundaryPairOffsets(space, g, labels, rowOffset, rowList);
  Kokkos::View<uint64_t*, MemSpace> keys(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("pairs")),
                                         size_t(k));
  kernels::boundaryPairs(space, g, labels, rowOffset, keys, rowList);
  return toHost(keys);
}

// One pass over the rows, each writing into its own run of `cap` slots of the workspace;
// the few rows with more pairs than that are passed over again on their own.
std::vector<uint64_t> slottedPairs(const ExecSpace& space, const GridGeo& g,
                                   const Kokkos::View<const int32_t*, MemSpace>& labels, const IntView& workspace,
                                   int64_t cap) {
  const int64_t rows = rowCount(g);
  // The int32 storage is reused as 8-byte keys, so it must be aligned for them and hold 2 * rows *
  // cap entries. The view owns nothing: workspace has to stay alive until the slots are gathered.
  const Kokkos::View<uint64_t*, MemSpace, Kokkos::MemoryUnmanaged> slots(
      reinterpret_cast<uint64_t*>(workspace.data()), size_t(rows * cap));
  LongView counts(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("vesk::adjacency::boundary_pairs_rows")),
                  size_t(rows));
  kernels::boundaryPairsInSlots(space, g, labels, slots, cap, counts);
  const std::vector<int64_t> count = toHost(counts);
  std::vector<int64_t> offset(size_t(rows) + 1, 0), over;
  for (int64_t r = 0; r < rows; ++r) {
    // Only the filled slots are kept. With cap 4 and counts 2, 6, 1 the offsets are 0, 2, 6, 7 and
    // row 1 goes into over.
    offset[size_t(r) + 1] = offset[size_t(r)] + std::min(count[size_t(r)], cap);
    if (count[size_t(r)] > cap) over.push_back(r);
  }
  std::vector<uint64_t> kept(size_t(offset.back()));
  {
    const auto host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), slots);
    const uint64_t* src = host.data();
    uint64_t* dst = kept.data();
    const int64_t* off = offset.data();
    // Each row copies to its own range of kept, so the rows can be gathered in parallel without
    // locking.
    Kokkos::parallel_for(
        "vesk::adjacency::boundary_pairs_gather",
        Kokkos::RangePolicy<Kokkos::DefaultHostExecutionSpace, Kokkos::IndexType<int64_t>>(0, rows),
        [=](int64_t r) { std::copy(src + r * cap, src + r * cap + (off[r + 1] - off[r]), dst + off[r]); });
    Kokkos::DefaultHostExecutionSpace().fence();
  }
  if (!over.empty()) {
    // An overflowing row is emitted again in full, so the pairs already kept from its slots appear
    // twice until labelPairs removes them. The test for an empty list matters, as an empty list
    // would redo the whole grid.
    const std::vector<uint64_t> more = countedPairs(space, g, labels, uploadCopy("vesk::adjacency::boundary_pairs_over", over));
    kept.insert(kept.end(), more.begin(), more.end());
  }
  return kept;
}

}  // namespace

std::vector<LabelPair> labelPairs(const ExecSpace& space, const Kokkos::View<const int32_t*, MemSpace>& labels,
                                  int32_t nx, int32_t ny, int32_t nz, const IntView& workspace) {
  const GridGeo g{nx, ny, nz};
  const int64_t rows = rowCount(g);
  // For example, 1000 int32 entries hold 500 keys, which over 100 rows gives cap = 5. Less than
  // one key per row gives 0 and selects the two-pass route; the test on rows avoids dividing by
  // zero.
  const int64_t cap = rows > 0 ? int64_t(workspace.extent(0)) / 2 / rows : 0;  // 8-byte slots per row
  std::vector<uint64_t> sorted =
      cap >= 1 ? slottedPairs(space, g, labels, workspace, cap) : countedPairs(space, g, labels, LongView());
  const ProfilingRegion region("vesk::adjacency::label_pairs_sort");
  sortUnique(sorted);
  std::vector<LabelPair> out(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) out[i] = pairOfKey(sorted[i]);
  return out;
}

std::vector<LabelPair> extractTopology(const int32_t* labels, int64_t n, int32_t nx, int32_t ny, int32_t nz) {
  // The rows are walked by nx, ny and nz, not by n, so a non-zero n must cover nx * ny * nz
  // labels.
  if (n == 0) return {};
  return labelPairs(ExecSpace(), uploadView("vesk::segmentation::labels", labels, size_t(n)), nx, ny, nz);
}

}  // namespace vesk

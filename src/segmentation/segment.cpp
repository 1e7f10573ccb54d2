#include "segmentation/segment.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "grid/cancel.hpp"
#include "grid/chunk_list.hpp"
#include "grid/staging.hpp"
#include "segmentation/flood.hpp"
#include "segmentation/markers.hpp"
#include "segmentation/walk.hpp"

namespace vesk {
namespace {

constexpr int32_t kNoIndex = 2147483647;

// The key of a walk-end entry: a pore voxel's walk end, a solid voxel's grain root, -1 for none.
KOKKOS_INLINE_FUNCTION int32_t keyOf(int32_t end) {
  return end >= 0 ? end : solidKey(end);
}

// Basins and grains numbered 1.. and -1.. by their lowest flat index, 0 for unreached solid.
//
// Keys are voxel indices: walk ends (pore voxels) and grain roots (deep-solid voxels),
// two sets that never meet. `table` first takes, at each key, the lowest index of the
// key's voxels, then in place the key's id; the labels replace the walk ends in place
// (each voxel reads only its own entry before writing it). Ids are range-checked as they
// are read, so the labels stay within 1..basins and -1..-grains even if the SDF changed
// under the call.
LabelCounts relabel(const ExecSpace& space, const IntView& ends, const IntView& table) {
  const int64_t n = int64_t(ends.extent(0));
  Kokkos::deep_copy(space, table, kNoIndex);

  Kokkos::parallel_for(
      "vesk::segmentation::relabel_min", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        // Entries only decrease, so a plain read that is already <= i makes the atomic redundant;
        // this keeps the voxels of one big basin from contending for one entry.
        const int32_t key = keyOf(ends(i));
        if (key != -1 && table(key) > int32_t(i)) Kokkos::atomic_min(&table(key), int32_t(i));
      });
  space.fence();

  // Ids go by the keys' first voxels in flat order. Those are few (one a basin or grain):
  // they are listed, pores as i and grains as -1 - i, and numbered on the host. Only if
  // they would not fit in the list does a scan over every voxel number them.
  LabelCounts counts{0, 0};
  const int64_t cap = n / 8;
  const ChunkList firsts("vesk::segmentation::relabel_firsts", cap);
  Kokkos::parallel_for(
      "vesk::segmentation::relabel_firsts", Policy1D(space, 0, (n + kListChunk - 1) / kListChunk), KOKKOS_LAMBDA(int64_t k) {
        int32_t found[kListChunk];
        int32_t m = 0;
        const int64_t end = (k + 1) * kListChunk < n ? (k + 1) * kListChunk : n;
        for (int64_t i = k * kListChunk; i < end; ++i) {
          const int32_t e = ends(i);
          const int32_t key = keyOf(e);
          if (key != -1 && table(key) == int32_t(i)) found[m++] = e >= 0 ? int32_t(i) : -1 - int32_t(i);
        }
        firsts.append(found, m);
      });
  space.fence();
  int64_t listedCount = 0;
  Kokkos::deep_copy(listedCount, firsts.count);
  if (listedCount <= cap) {
    std::vector<int32_t> first(static_cast<size_t>(listedCount));
    copyToHost(first.data(), firsts.items, first.size());
    std::vector<int64_t> voxel(first.size());
    std::vector<uint8_t> basin(first.size());
    for (size_t j = 0; j < first.size(); ++j) {
      voxel[j] = first[j] >= 0 ? first[j] : -1 - int64_t(first[j]);
      basin[j] = first[j] >= 0;
    }
    std::vector<int32_t> id;
    counts = numberByFirstVoxel(voxel, basin, id);
    for (size_t j = 0; j < first.size(); ++j) id[j] = basin[j] ? -id[j] : id[j];  // the table holds -(1 + rank)
    const auto firstDev = uploadCopy("vesk::segmentation::relabel_first", first);
    const auto idDev = uploadCopy("vesk::segmentation::relabel_ids", id);
    Kokkos::parallel_for(
        "vesk::segmentation::relabel_ids", Policy1D(space, 0, listedCount), KOKKOS_LAMBDA(int64_t j) {
          const int32_t f = firstDev(j);
          table(keyOf(ends(f >= 0 ? f : -1 - f))) = idDev(j);
        });
    space.fence();
  } else {
    // Both ranks in one scan: basins counted in the low half of the sum, grains in the high
    // half. The first voxel of a key writes the key's id over its minimum in the final pass.
    // Only voxels of that key read the entry, and every one of them lies later in flat order
    // (so is not first either way), whichever pass it is in.
    int64_t total = 0;
    Kokkos::parallel_scan(
        "vesk::segmentation::relabel_scan", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i, int64_t& sum, bool final) {
          const int32_t e = ends(i);
          const int32_t key = keyOf(e);
          if (key == -1 || table(key) != int32_t(i)) return;
          const bool pore = e >= 0;
          if (final) table(key) = -(1 + (pore ? int32_t(sum & 0xFFFFFFFF) : int32_t(sum >> 32)));
          sum += pore ? int64_t(1) : (int64_t(1) << 32);
        },
        total);
    space.fence();
    counts = LabelCounts{int32_t(total & 0xFFFFFFFF), int32_t(total >> 32)};
  }

  const int32_t basins = counts.basins, grains = counts.grains;
  Kokkos::parallel_for(
      "vesk::segmentation::relabel_seg", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        const int32_t e = ends(i);
        const int32_t key = keyOf(e);
        const int32_t id = key == -1 ? 0 : table(key);
        if (e >= 0)
          ends(i) = id < 0 && -id <= basins ? -id : 0;
        else
          ends(i) = id < 0 && -id <= grains ? id : 0;
      });
  space.fence();
  return counts;
}

}  // namespace

LabelCounts numberByFirstVoxel(const std::vector<int64_t>& first, const std::vector<uint8_t>& basin,
                               std::vector<int32_t>& label) {
  if (basin.size() != first.size()) throw std::runtime_error("one basin flag is needed per key");
  if (first.size() >= size_t(INT32_MAX)) throw std::runtime_error("too many basins or grains for int32 labels");
  std::vector<size_t> order(first.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return first[a] < first[b]; });
  for (size_t k = 1; k < order.size(); ++k)
    if (first[order[k]] == first[order[k - 1]]) throw std::runtime_error("two keys share a first voxel");
  label.assign(first.size(), 0);
  int64_t basins = 0, grains = 0;
  for (size_t k : order) label[k] = basin[k] ? int32_t(++basins) : -int32_t(++grains);
  return LabelCounts{int32_t(basins), int32_t(grains)};
}

// Two full-grid int32 buffers: `ends` (markers, then grain roots, then walk ends, and
// finally the labels) and `scratch` (the flood's lists, the list of maxima, the walk's
// second buffer, then the key table), plus, during the walk, a list of the walks still
// open of an eighth of a full buffer.
Segmentation segmentVolumeView(const ExecSpace& space, const SdfView& sdf, const GridGeo& g, Float3 spacing,
                               const SegmentOptions& options) {
  const ProfilingRegion region("vesk::segmentation");
  const size_t n = size_t(voxelCount(g));
  const bool given = options.labels.extent(0) == n;
  IntView ends = given ? options.labels : freshView<int32_t>("vesk::segmentation::labels", n);
  IntView scratch = freshView<int32_t>("vesk::segmentation::segment_scratch", n);
  FlagView changed("vesk::segmentation::segment_changed");
  Segmentation s;

  const float threshold = markerThreshold(std::min(spacing.x, std::min(spacing.y, spacing.z)));
  // the flood's candidates, then their new labels, in the scratch (the list always fits)
  const int64_t m = kernels::initMarkers(space, g, sdf, threshold, ends, scratch);
  const IntView candidates = Kokkos::subview(scratch, std::make_pair(int64_t(0), m));
  const IntView next = 2 * m <= int64_t(n) ? IntView(Kokkos::subview(scratch, std::make_pair(m, 2 * m)))
                                           : IntView(Kokkos::view_alloc(Kokkos::WithoutInitializing,
                                                                        std::string("vesk::segmentation::flood_next")),
                                                     size_t(m));
  connectMarkers(space, g, ends, changed, 7u);
  checkCancel();
  s.stats.floodSweeps = kernels::floodGrains(space, g, ends, changed, candidates, next);
  checkCancel();

  const IntView solidMoves = options.solidMoves.extent(0) == n ? options.solidMoves : IntView();
  if (kernels::poreWalk(space, g, sdf, ends, scratch, options.peaks ? &s.peaks : nullptr, &s.walkSettled,
                        solidMoves)
          .data() != ends.data()) {
    if (given)  // the labels must end in the caller's buffer
      Kokkos::deep_copy(space, ends, scratch);
    else
      std::swap(ends, scratch);
  }
  checkCancel();

  s.labels = ends;
  s.counts = relabel(space, ends, scratch);
  if (options.scratch) s.scratch = scratch;
  return s;
}

HostVector<int32_t> segmentVolume(const float* sdfHost, const GridGeo& g, Float3 spacing) {
  const int64_t n = voxelCount(g);
  if (n == 0) return {};
  HostBacked<int32_t> out("vesk::segmentation::labels", size_t(n));
  SegmentOptions options;
  options.labels = out.view();
  segmentVolumeView(ExecSpace(), uploadView("vesk::segmentation::sdf", sdfHost, size_t(n)), g, spacing, options);
  return out.release();
}

}  // namespace vesk

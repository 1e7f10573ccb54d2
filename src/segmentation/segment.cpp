#include "segmentation/segment.hpp"

#include <algorithm>

#include "grid/cancel.hpp"
#include "grid/staging.hpp"
#include "segmentation/flood.hpp"
#include "segmentation/markers.hpp"
#include "segmentation/walk.hpp"

namespace vesk {
namespace {

constexpr int32_t kNoIndex = 2147483647;

// Basins and grains numbered 1.. and -1.. by their lowest flat index, 0 for unreached solid.
//
// Keys: a pore voxel's walk end (a pore voxel) and a solid voxel's grain root (a
// deep-solid voxel). The two key sets never meet, so one table holds the lowest
// voxel index of every key and later, in place, its id; the ranks of the first
// voxels are scanned into `seg`, which is overwritten with the labels last.
LabelCounts relabel(const ExecSpace& space, const SdfView& sdf, const IntView& roots, const IntView& labels,
                    const IntView& seg) {
  const int64_t n = int64_t(sdf.extent(0));
  IntView minIdx("minIdx", n);
  Kokkos::deep_copy(minIdx, kNoIndex);

  Kokkos::parallel_for(
      "vesk::relabel_min", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        // Entries only decrease, so a plain read that is already <= i makes the atomic redundant;
        // this keeps the voxels of one big basin from contending for one entry.
        const int32_t key = sdf(i) > 0.0f ? roots(i) : labels(i);
        if (key != -1 && minIdx(key) > int32_t(i)) Kokkos::atomic_min(&minIdx(key), int32_t(i));
      });
  space.fence();

  // 1 at the first voxel of a basin (pore) or of a grain (solid), else 0
  auto firstOf = KOKKOS_LAMBDA(int64_t i, bool& pore) {
    const float s = sdf(i);
    pore = s > 0.0f;
    const int32_t key = pore ? roots(i) : (s <= 0.0f ? labels(i) : -1);
    return key != -1 && minIdx(key) == int32_t(i);
  };

  // Both ranks in one scan: basins counted in the low half of the sum, grains in the high half.
  const IntView rank = seg;
  int64_t total = 0;
  Kokkos::parallel_scan(
      "vesk::relabel_scan", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i, int64_t& sum, bool final) {
        bool pore = false;
        if (!firstOf(i, pore)) return;
        if (final) rank(i) = pore ? int32_t(sum & 0xFFFFFFFF) : int32_t(sum >> 32);
        sum += pore ? int64_t(1) : (int64_t(1) << 32);
      },
      total);
  space.fence();

  // A key's entry is compared with i only by voxels of that key, and only its first
  // voxel writes it, so ids can replace the minima in place: ids are negative and
  // never equal a voxel index.
  Kokkos::parallel_for(
      "vesk::relabel_assign", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        bool pore = false;
        if (!firstOf(i, pore)) return;
        const int32_t key = pore ? roots(i) : labels(i);
        minIdx(key) = -(rank(i) + 1);
      });
  space.fence();

  Kokkos::parallel_for(
      "vesk::relabel_seg", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        if (sdf(i) > 0.0f) {
          seg(i) = -minIdx(roots(i));
        } else {
          const int32_t b = labels(i);
          const int32_t id = b == -1 ? 0 : minIdx(b);
          seg(i) = id < 0 ? id : 0;  // a grain without a first voxel keeps its raw minimum: no id
        }
      });
  space.fence();
  return LabelCounts{int32_t(total & 0xFFFFFFFF), int32_t(total >> 32)};
}

}  // namespace

IntView segmentVolumeView(const SdfView& sdf, int32_t nx, int32_t ny, int32_t nz, Float3 spacing, IntView* rootsOut,
                          SegmentStats* stats, LabelCounts* counts) {
  ExecSpace space;
  const GridGeo g{nx, ny, nz, 0};
  const int64_t n = int64_t(sdf.extent(0));
  IntView labels("labels", n);
  FlagView changed("changed");

  const float threshold = std::min(spacing.x, std::min(spacing.y, spacing.z)) * -kMarkerDepth;
  kernels::initMarkers(space, g, sdf, threshold, labels);
  const int passes = connectMarkers(space, g, labels, changed);
  checkCancel();
  const int sweeps = kernels::floodGrains(space, g, sdf, labels, changed);
  checkCancel();

  IntView roots("roots", n);
  kernels::gradientWalk(space, g, sdf, false, roots);
  checkCancel();

  IntView seg("seg", n);
  const LabelCounts found = relabel(space, sdf, roots, labels, seg);
  if (counts) *counts = found;
  if (rootsOut) *rootsOut = roots;
  if (stats) *stats = SegmentStats{passes, sweeps};
  return seg;
}

HostVector<int32_t> segmentVolume(HostVector<float>&& sdfHost, int32_t nx, int32_t ny, int32_t nz,
                                   Float3 spacing) {
  if (sdfHost.empty()) return {};
  const size_t n = sdfHost.size();
  IntView seg = segmentVolumeView(uploadView("sdf", sdfHost.data(), n), nx, ny, nz, spacing);
  HostVector<float>().swap(sdfHost);
  return toHost<HostVector<int32_t>>(seg);
}

}  // namespace vesk

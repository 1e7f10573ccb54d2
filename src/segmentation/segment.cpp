#include "segmentation/segment.hpp"

#include <algorithm>

#include "segmentation/flood.hpp"
#include "segmentation/markers.hpp"
#include "segmentation/walk.hpp"

namespace vesk {
namespace {

constexpr int32_t kNoIndex = 2147483647;

// Basins and grains numbered 1.. and -1.. by their lowest flat index, 0 for unreached solid.
void relabel(const ExecSpace& space, const SdfView& sdf, const IntView& roots, const IntView& labels,
             const IntView& seg) {
  const int64_t n = int64_t(sdf.extent(0));
  IntView minPoreIdx("minPoreIdx", n), minSolidIdx("minSolidIdx", n);
  IntView poreFirst("poreFirst", n), solidFirst("solidFirst", n);
  Kokkos::deep_copy(minPoreIdx, kNoIndex);
  Kokkos::deep_copy(minSolidIdx, kNoIndex);
 

  Kokkos::parallel_for(
      "vesk::relabel_min", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        // Entries only decrease, so a plain read that is already <= i makes the atomic redundant;
        // this keeps the voxels of one big basin from contending for one entry.
        if (sdf(i) > 0.0f) {
          const int32_t r = roots(i);
          if (minPoreIdx(r) > int32_t(i)) Kokkos::atomic_min(&minPoreIdx(r), int32_t(i));
        } else {
          const int32_t b = labels(i);
          if (b != -1 && minSolidIdx(b) > int32_t(i)) Kokkos::atomic_min(&minSolidIdx(b), int32_t(i));
        }
      });
  space.fence();

  Kokkos::parallel_for(
      "vesk::relabel_first", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        const float s = sdf(i);
        poreFirst(i) = (s > 0.0f && minPoreIdx(roots(i)) == int32_t(i)) ? 1 : 0;
        const int32_t b = labels(i);
        solidFirst(i) = (s <= 0.0f && b != -1 && minSolidIdx(b) == int32_t(i)) ? 1 : 0;
      });
  space.fence();

  // The ranks are scanned in place over the first-flags; the flags themselves are
  // recovered from the min tables when the ids are assigned.
  IntView poreRank = poreFirst, solidRank = solidFirst;
  Kokkos::parallel_scan(
      "vesk::relabel_porescan", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i, int32_t& sum, bool final) {
        const int32_t f = poreRank(i);
        if (final) poreRank(i) = sum;
        sum += f;
      });
  Kokkos::parallel_scan(
      "vesk::relabel_solidscan", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i, int32_t& sum, bool final) {
        const int32_t f = solidRank(i);
        if (final) solidRank(i) = sum;
        sum += f;
      });
  space.fence();

  // Each id table is written only at keys whose first voxel is i, so the min
  // tables can be overwritten in place once the first voxel has read its own entry:
  // a key's min entry is read (here) only by its first voxel.
  IntView poreId = minPoreIdx, solidId = minSolidIdx;
  Kokkos::parallel_for(
      "vesk::relabel_assign", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        const float s = sdf(i);
        if (s > 0.0f) {
          const int32_t r = roots(i);
          if (minPoreIdx(r) == int32_t(i)) poreId(r) = -(poreRank(i) + 1);  // negative: already an id
        } else {
          const int32_t b = labels(i);
          if (s <= 0.0f && b != -1 && minSolidIdx(b) == int32_t(i)) solidId(b) = -(solidRank(i) + 1);
        }
      });
  space.fence();

  Kokkos::parallel_for(
      "vesk::relabel_seg", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        if (sdf(i) > 0.0f) {
          seg(i) = -poreId(roots(i));
        } else {
          const int32_t b = labels(i);
          const int32_t id = b == -1 ? 0 : solidId(b);
          seg(i) = id < 0 ? id : 0;  // a grain without a first voxel keeps its raw min: no id
        }
      });
  space.fence();
}

}  // namespace

IntView segmentVolumeView(const SdfView& sdf, int32_t nx, int32_t ny, int32_t nz, Float3 spacing, IntView* rootsOut,
                          SegmentStats* stats) {
  ExecSpace space;
  const GridGeo g{nx, ny, nz, 0};
  const int64_t n = int64_t(sdf.extent(0));
  IntView labels("labels", n);
  FlagView changed("changed");

  const float threshold = std::min(spacing.x, std::min(spacing.y, spacing.z)) * -1.5f;
  kernels::initMarkers(space, g, sdf, threshold, labels);
  const int passes = connectMarkers(space, g, labels, changed);
  int sweeps = 0;
  {
    IntView labelsN("labelsN", n);
    sweeps = kernels::floodGrains(space, g, sdf, labels, labelsN, changed);
  }

  IntView roots("roots", n);
  kernels::gradientWalk(space, g, sdf, false, roots);

  IntView seg("seg", n);
  relabel(space, sdf, roots, labels, seg);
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
  HostVector<int32_t> out(n);
  Kokkos::deep_copy(Kokkos::View<int32_t*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(out.data(), n), seg);
  return out;
}

}  // namespace vesk

#include "pipeline/box.hpp"

#include <stdexcept>

#include "grid/staging.hpp"
#include "segmentation/flood.hpp"
#include "segmentation/walk.hpp"

namespace vesk {
namespace {

void checkBox(const GridGeo& box) {
  if (box.nx < 3 || box.ny < 3 || box.nz < 3)
    throw std::runtime_error("a box must be at least 3 voxels along every axis");
}

}  // namespace

HostVector<int32_t> boxWalkEnds(const float* sdfHost, const GridGeo& box, const std::vector<int64_t>& global,
                                int64_t globalNx, int64_t globalNy) {
  checkBox(box);
  if (global.size() != size_t(box.nx) + size_t(box.ny) + size_t(box.nz))
    throw std::runtime_error("the global coordinates must hold one entry per box x, y and z");
  ExecSpace space;
  const ProfilingRegion region("vesk::box_walk");
  const size_t n = size_t(voxelCount(box));
  const SdfView sdf = uploadView("vesk::box_sdf", sdfHost, n);
  const auto coords = uploadView("vesk::box_global", global);
  HostBacked<int32_t> ends("vesk::box_walk_ends", n);
  kernels::boxWalk(space, box, sdf, coords, globalNx, globalNy, ends.view());
  return ends.release();
}

HostVector<int32_t> boxFloodGrains(const float* sdfHost, HostVector<int32_t>&& seeds, const GridGeo& box) {
  checkBox(box);
  ExecSpace space;
  const ProfilingRegion region("vesk::box_flood");
  const size_t n = size_t(voxelCount(box));
  if (seeds.size() != n) throw std::runtime_error("the seeds must hold one label per voxel");
  const SdfView sdf = uploadView("vesk::box_sdf", sdfHost, n);
  HostBacked<int32_t> labels("vesk::box_flood_labels", n);
  Kokkos::deep_copy(labels.view(), Kokkos::View<const int32_t*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(seeds.data(), n));
  seeds = HostVector<int32_t>();
  kernels::boxFlood(space, box, sdf, labels.view());
  return labels.release();
}

}  // namespace vesk

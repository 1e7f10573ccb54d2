#pragma once
// One pore per watershed basin. A basin's peak is its voxel whose walk ends on
// itself; a basin whose walks were all cut at the move limit has none and takes
// its voxel with the largest SDF, ties to the larger flat index, so its centre
// stays inside it. Centre and radius come from the peak as for detected pores.
#include "pores/pore.hpp"

namespace vesk {

struct BasinPores {
  Kokkos::View<int32_t*, MemSpace> peak;  // flat index of basin k's peak (label k + 1)
  Kokkos::View<Pore*, MemSpace> pores;
};

namespace kernels {
// peak(l - 1) = p for every fixed point p of the walk (a pore voxel whose walk ends on
// itself) in basin l; -1 for basins without one.
void basinFixedPoints(const ExecSpace& space, const LabelView& seg, const LabelView& fixedPoints,
                      const Kokkos::View<int32_t*, MemSpace>& peak);
// Number of basins still without a peak.
int32_t peaksMissing(const ExecSpace& space, const Kokkos::View<int32_t*, MemSpace>& peak);
// Fills the basins without a peak with their highest voxel (largest SDF, ties to the
// larger flat index); the voxels of basins must hold positive SDF values.
void basinHighestVoxels(const ExecSpace& space, const SdfView& sdf, const LabelView& seg,
                        const Kokkos::View<int32_t*, MemSpace>& peak);
void poresOfPeaks(const ExecSpace& space, const GridGeo& g, const SdfView& sdf,
                  const Kokkos::View<const int32_t*, MemSpace>& peak, Float3 origin, Float3 spacing,
                  const Kokkos::View<Pore*, MemSpace>& pores);
}  // namespace kernels

// `seg` holds basins 1..basins; `fixedPoints` the walk's fixed points (Segmentation::peaks).
BasinPores basinPores(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const LabelView& seg,
                      const LabelView& fixedPoints, int32_t basins, Float3 origin, Float3 spacing);

// The same pores for any label volume of regions 1..basins in the pore space: a
// watershed basin's voxels all walk up to its peak, so its peak is also its highest
// voxel (ties to the larger index) and the two rules agree on watershed labels.
// Throws when a region has no voxel.
BasinPores regionPores(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const LabelView& labels,
                       int32_t basins, Float3 origin, Float3 spacing);

}  // namespace vesk

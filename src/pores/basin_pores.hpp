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
// peak(l - 1) = i for every pore voxel i whose walk ends on itself; -1 elsewhere.
// Returns the number of basins left without a peak.
int32_t basinFixedPoints(const ExecSpace& space, const SdfView& sdf, const IntView& seg, const IntView& roots,
                         const Kokkos::View<int32_t*, MemSpace>& peak);
// Fills the basins without a peak with their highest voxel.
void basinHighestVoxels(const ExecSpace& space, const SdfView& sdf, const IntView& seg,
                        const Kokkos::View<int32_t*, MemSpace>& peak);
void poresOfPeaks(const ExecSpace& space, const GridGeo& g, const SdfView& sdf,
                  const Kokkos::View<const int32_t*, MemSpace>& peak, Float3 origin, Float3 spacing,
                  const Kokkos::View<Pore*, MemSpace>& pores);
}  // namespace kernels

// `seg` holds basins 1..basins; `roots` the walk end of every voxel.
BasinPores basinPores(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& seg,
                      const IntView& roots, int32_t basins, Float3 origin, Float3 spacing);

}  // namespace vesk

#pragma once
// Label adjacency: sorted unique pairs of labels meeting across a voxel face.
#include <vector>

#include "grid/grid.hpp"
#include "grid/label_pair.hpp"

namespace vesk {

namespace kernels {
// Pairs per x-row, then their offsets (exclusive scan); returns the total.
int64_t boundaryPairOffsets(const ExecSpace& space, const GridGeo& g,
                            const Kokkos::View<const int32_t*, MemSpace>& labels, const LongView& rowOffset);
void boundaryPairs(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const int32_t*, MemSpace>& labels,
                   const LongView& rowOffset, const Kokkos::View<uint64_t*, MemSpace>& keys);
}  // namespace kernels

std::vector<LabelPair> labelPairs(const Kokkos::View<const int32_t*, MemSpace>& labels, int32_t nx, int32_t ny,
                                  int32_t nz);
std::vector<LabelPair> extractTopology(const int32_t* labels, int64_t n, int32_t nx, int32_t ny, int32_t nz);

}  // namespace vesk

#pragma once
// Label adjacency: sorted unique pairs of labels meeting across a voxel face.
#include <vector>

#include "grid/grid.hpp"
#include "grid/label_pair.hpp"

namespace vesk {

namespace kernels {
// Pairs per x-row (of every row, or of the rows in rowList when it is not empty), then
// their offsets (exclusive scan); returns the total.
int64_t boundaryPairOffsets(const ExecSpace& space, const GridGeo& g,
                            const Kokkos::View<const int32_t*, MemSpace>& labels, const LongView& rowOffset,
                            const LongView& rowList);
// The pairs of every row (or of the rows in rowList, when it is not empty) into their
// slices of keys, which start at rowOffset.
void boundaryPairs(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const int32_t*, MemSpace>& labels,
                   const LongView& rowOffset, const Kokkos::View<uint64_t*, MemSpace>& keys, const LongView& rowList);
// Row r's pairs into slots [r * cap, r * cap + cap), as many as fit; counts(r) = all of them.
void boundaryPairsInSlots(const ExecSpace& space, const GridGeo& g,
                          const Kokkos::View<const int32_t*, MemSpace>& labels,
                          const Kokkos::View<uint64_t*, MemSpace, Kokkos::MemoryUnmanaged>& slots, int64_t cap,
                          const LongView& counts);
}  // namespace kernels

// `workspace` (optional, contents free): with room for a few pairs per row, one pass
// over the labels instead of two.
std::vector<LabelPair> labelPairs(const ExecSpace& space, const Kokkos::View<const int32_t*, MemSpace>& labels,
                                  int32_t nx, int32_t ny, int32_t nz, const IntView& workspace = IntView());
std::vector<LabelPair> extractTopology(const int32_t* labels, int64_t n, int32_t nx, int32_t ny, int32_t nz);

}  // namespace vesk

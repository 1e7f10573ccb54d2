#pragma once
// Steepest ascent of every voxel to an SDF maximum (at most kMaxWalkMoves moves).
//
// One move goes from a voxel d to the voxel of its periodic 3x3x3 block (d included)
// with the largest (SDF, flat index) pair: the largest SDF, ties to the larger flat
// index. A maximum is its own move, so the walk stops there.
#include <cstdint>

#include "grid/grid.hpp"

namespace vesk {

constexpr int kMaxWalkMoves = 512;

// A solid voxel's entry among the walk ends: grain label l >= 0 as -2 - l, none (-1) as -1.
// Negative, so no walk ever moves through it; solidKey(solidKey(l)) == l.
KOKKOS_INLINE_FUNCTION int32_t solidKey(int32_t l) {
  return l == -1 ? -1 : -2 - l;
}

namespace kernels {

// The segmentation's walk: in `keys` (grain labels or -1 on entry) every pore voxel's
// entry becomes its walk end and every other entry solidKey(entry). Returns the view
// that holds the result: `keys` or `scratch` (whose solid entries then match).
IntView poreWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& keys,
                 const IntView& scratch);

// out[i] = lut[end voxel of the walk from i], for every voxel.
void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& out,
                  const IntView& lut);

}  // namespace kernels
}  // namespace vesk

#pragma once
// Steepest walk of every voxel to an SDF extremum (at most kMaxWalkMoves moves).
#include "grid/grid.hpp"

namespace vesk {

constexpr int kMaxWalkMoves = 512;

// One move of the walk: the neighbour with the best (SDF, flat index) pair,
// or d itself when d is an extremum. Ties go to the larger flat index.
template <class Sdf>
KOKKOS_INLINE_FUNCTION int64_t walkStep(const GridGeo& g, const Sdf& sdf, int64_t d, bool uphill) {
  const int32_t x = int32_t(d % g.nx), y = int32_t((d / g.nx) % g.ny), z = int32_t(d / (int64_t(g.nx) * g.ny));
  float b = sdf(d);
  int64_t k = d;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if (dx == 0 && dy == 0 && dz == 0) continue;
        const int64_t n = flatIndex(g, x + dx, y + dy, z + dz);
        const float v = sdf(n);
        if (uphill ? v > b : v < b) {
          b = v;
          k = n;
        } else if (v == b && n > k) {
          k = n;
        }
      }
  return k;
}

namespace kernels {

// First form: out[i] = end voxel of the walk from i.
void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, bool ascendAll, const IntView& out);
// Second form: out[i] = lut[end voxel of the walk from i].
void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, bool ascendAll, const IntView& out,
                  const IntView& lut);

}  // namespace kernels
}  // namespace vesk

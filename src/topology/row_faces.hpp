#pragma once
// The interface faces of one x-row: each voxel's +x, +y, +z faces (periodic) whose
// two voxels carry different labels, visited in face-index order f = 3c + a.
#include "grid/grid.hpp"

namespace vesk {

// visit(c, a, L, B, cn): face f = 3c + a between voxel c (label L) and its +a
// neighbour cn (label B), L != B; with `acrossEnd` also the faces with L == B that step
// across the grid's end (the only faces inside one label that can join it to its own
// periodic image: two face neighbours inside the grid are always connected).
template <bool acrossEnd = false, class Labels, class Visit>
KOKKOS_INLINE_FUNCTION void forRowFaces(const GridGeo& g, const Labels& labels, int32_t y, int32_t z, Visit&& visit) {
  const int64_t row = (int64_t(z) * g.ny + y) * g.nx;
  const int64_t rowY = (int64_t(z) * g.ny + stepWrap(y, 1, g.ny)) * g.nx;
  const int64_t rowZ = (int64_t(stepWrap(z, 1, g.nz)) * g.ny + y) * g.nx;
  const bool endY = y == g.ny - 1, endZ = z == g.nz - 1;
  for (int32_t x = 0; x < g.nx; ++x) {
    const int64_t c = row + x;
    const int32_t L = labels(c);
    const int64_t nb[3] = {row + stepWrap(x, 1, g.nx), rowY + x, rowZ + x};
    const bool end[3] = {x == g.nx - 1, endY, endZ};
    for (int a = 0; a < 3; ++a) {
      const int32_t B = labels(nb[a]);
      if (L != B || (acrossEnd && end[a])) visit(c, a, L, B, nb[a]);
    }
  }
}

// Row r of the (y, z) rows, r = z * ny + y.
KOKKOS_INLINE_FUNCTION int64_t rowCount(const GridGeo& g) { return int64_t(g.ny) * g.nz; }

}  // namespace vesk

#pragma once
// Steepest walk of every voxel to an SDF extremum (at most kMaxWalkMoves moves).
#include <cstdint>
#include <cstring>

#include "grid/grid.hpp"

namespace vesk {

constexpr int kMaxWalkMoves = 512;

// Order-preserving int32 key of a finite float; -0 and +0 share one key
// because they compare equal.
KOKKOS_INLINE_FUNCTION int32_t floatKey(float v) {
  const float c = v + 0.0f;  // -0 -> +0
  int32_t bits;
  memcpy(&bits, &c, sizeof bits);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

// One move of the walk: the neighbour with the best (SDF, flat index) pair,
// or d itself when d is an extremum. Ties go to the larger flat index, so the
// move is the lexicographic maximum of (+-SDF key, index) over the 3x3x3 block
// and needs no data-dependent branch. (x, y, z) are the in-range coordinates of d.
template <class Sdf>
KOKKOS_INLINE_FUNCTION int64_t walkStep(const GridGeo& g, const Sdf& sdf, int32_t x, int32_t y, int32_t z,
                                        bool ascendAll) {
  const int64_t sy = g.nx, sz = int64_t(g.nx) * g.ny;
  const int64_t d = z * sz + y * sy + x;
  const float c = sdf(d);
  const bool uphill = ascendAll || c > 0.0f;
  if (x > 0 && x < g.nx - 1 && y > 0 && y < g.ny - 1 && z > 0 && z < g.nz - 1) {
    // Away from the faces the block's flat indices rise in visiting order, so the
    // lexicographic maximum is the best value, ties going to the later voxel. That
    // "later wins ties" choice is associative, so the 27 candidates are combined as
    // a tree (short dependency chains) rather than one by one. Downhill walks
    // compare negated values; -0 and +0 still compare equal.
    const float sign = uphill ? 1.0f : -1.0f;
    struct Cand {
      float v;
      int64_t k;
    };
    auto later = [](const Cand& a, const Cand& b) { return b.v >= a.v ? b : a; };
    auto at = [&](int64_t n) { return Cand{sign * sdf(n), n}; };
    Cand rows[9];
    for (int r = 0; r < 9; ++r) {
      const int64_t mid = d + (r / 3 - 1) * sz + (r % 3 - 1) * sy;
      rows[r] = later(later(at(mid - 1), at(mid)), at(mid + 1));
    }
    const Cand a = later(later(rows[0], rows[1]), later(rows[2], rows[3]));
    const Cand b = later(later(rows[4], rows[5]), later(rows[6], rows[7]));
    return later(later(a, b), rows[8]).k;
  }
  const Block27 blk = blockAround(g, x, y, z);
  uint64_t best = 0;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int64_t n = blk.at(dx, dy, dz);
        const int32_t k = floatKey(sdf(n));
        // flipping the sign bit orders the signed key as unsigned
        const uint32_t uk = uint32_t(uphill ? k : ~k) ^ 0x80000000u;
        const uint64_t key = (uint64_t(uk) << 32) | uint64_t(n);
        best = key > best ? key : best;
      }
  return int64_t(best & 0xFFFFFFFFu);
}

namespace kernels {

// First form: out[i] = end voxel of the walk from i.
void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, bool ascendAll, const IntView& out);
// Second form: out[i] = lut[end voxel of the walk from i].
void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, bool ascendAll, const IntView& out,
                  const IntView& lut);

}  // namespace kernels
}  // namespace vesk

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
namespace detail {

struct Cand {
  float v;
  int32_t k;
};

// The larger (SDF, index) pair. Indices differ, so this is a strict order and the
// maximum of a block does not depend on the order its voxels are combined in.
KOKKOS_INLINE_FUNCTION Cand larger(const Cand& a, const Cand& b) {
  return (b.v > a.v || (b.v == a.v && b.k > a.k)) ? b : a;
}

// (bv[t], bk[t]) = the larger of itself and (p[t], k0 + t), for t < w; branch-free, so
// the loop vectorises (GCC does so only when it is not inlined into the kernel).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
inline KOKKOS_FUNCTION void takeLarger(const float* __restrict p, int32_t k0, float* __restrict bv,
                                       int32_t* __restrict bk, int32_t w) {
  for (int32_t t = 0; t < w; ++t) {
    const float v = p[t], c = bv[t];
    const int32_t k = k0 + t, b = bk[t];
    const bool take = (v > c) | ((v == c) & (k > b));
    bv[t] = take ? v : c;
    bk[t] = take ? k : b;
  }
}

// moves[t] = index of the larger of columns t, t + 1, t + 2, for t < w (branch-free, as above).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
inline KOKKOS_FUNCTION void blockMoves(const float* __restrict cv, const int32_t* __restrict ck, int32_t* __restrict moves,
                                int32_t w) {
  for (int32_t t = 0; t < w; ++t) {
    float v = cv[t];
    int32_t k = ck[t];
    for (int d = 1; d <= 2; ++d) {
      const float u = cv[t + d];
      const int32_t j = ck[t + d];
      const bool take = (u > v) | ((u == v) & (j > k));
      v = take ? u : v;
      k = take ? j : k;
    }
    moves[t] = k;
  }
}

}  // namespace detail

// Every voxel's move, one x-row per worker: the block maximum of voxel x is the larger
// of three column maxima (x - 1, x, x + 1), each over the nine rows around the row
// (y +- 1, z +- 1, periodic), so each column is formed once and used three times.
// Columns are formed a chunk of x at a time, row after row, in loops the compiler can
// vectorise. set(v, move) stores the move of voxel v.
template <class Set>
void voxelMoves(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const char* label, const Set& set) {
  constexpr int32_t kChunk = 64;
  const float* const values = sdf.data();
  Kokkos::parallel_for(
      label, Policy1D(space, 0, int64_t(g.ny) * g.nz), KOKKOS_LAMBDA(int64_t r) {
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        int64_t rows[9];
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            rows[(dz + 1) * 3 + dy + 1] = (int64_t(stepWrap(z, dz, g.nz)) * g.ny + stepWrap(y, dy, g.ny)) * g.nx;
        using detail::Cand;
        auto column = [&](int32_t x) {
          Cand c{values[rows[0] + x], int32_t(rows[0] + x)};
          for (int j = 1; j < 9; ++j) c = detail::larger(c, Cand{values[rows[j] + x], int32_t(rows[j] + x)});
          return c;
        };
        // cv/ck[t]: column x0 - 1 + t
        float cv[kChunk + 2];
        int32_t ck[kChunk + 2];
        for (int32_t x0 = 0; x0 < g.nx; x0 += kChunk) {
          const int32_t w = g.nx - x0 < kChunk ? g.nx - x0 : kChunk;
          const Cand lo = column(x0 == 0 ? g.nx - 1 : x0 - 1), hi = column(x0 + w == g.nx ? 0 : x0 + w);
          cv[0] = lo.v, ck[0] = lo.k, cv[w + 1] = hi.v, ck[w + 1] = hi.k;
          {
            const float* p = values + rows[0] + x0;
            const int32_t k0 = int32_t(rows[0] + x0);
            for (int32_t t = 0; t < w; ++t) cv[t + 1] = p[t], ck[t + 1] = k0 + t;
          }
          for (int j = 1; j < 9; ++j) {
            const float* p = values + rows[j] + x0;
            const int32_t k0 = int32_t(rows[j] + x0);
            detail::takeLarger(p, k0, cv + 1, ck + 1, w);
          }
          int32_t moves[kChunk];
          detail::blockMoves(cv, ck, moves, w);
          const int64_t base = r * g.nx + x0;
          for (int32_t t = 0; t < w; ++t) set(base + t, moves[t]);
        }
      });
  space.fence();
}

// The segmentation's walk: in `keys` (grain labels or -1 on entry) every pore voxel's
// entry becomes its walk end and every other entry solidKey(entry). Returns the view
// that holds the result: `keys` or `scratch` (whose solid entries then match). With
// `peaks`, it receives the pore voxels that are their own move (the maxima), in flat order.
IntView poreWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& keys,
                 const IntView& scratch, IntView* peaks = nullptr);

// out[i] = lut[end voxel of the walk from i], for every voxel.
void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& out,
                  const IntView& lut);

}  // namespace kernels
}  // namespace vesk

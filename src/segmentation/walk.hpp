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

// Indices of a run of consecutive voxels, or of listed ones.
struct Consecutive {
  int32_t first;
  KOKKOS_INLINE_FUNCTION int32_t operator()(int32_t t) const { return first + t; }
};
struct Listed {
  const int32_t* __restrict k;
  KOKKOS_INLINE_FUNCTION int32_t operator()(int32_t t) const { return k[t]; }
};

// (bv[t], bk[t]) = the larger of itself and (v[t], index(t)), for t < w; branch-free, so
// the loop vectorises (GCC does so only when it is not inlined into the kernel).
template <class Index>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
KOKKOS_FUNCTION void takeLarger(const float* __restrict v, const Index index, float* __restrict bv,
                                int32_t* __restrict bk, int32_t w) {
  for (int32_t t = 0; t < w; ++t) {
    const float u = v[t], c = bv[t];
    const int32_t j = index(t), b = bk[t];
    const bool take = (u > c) | ((u == c) & (j > b));
    bv[t] = take ? u : c;
    bk[t] = take ? j : b;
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

// Every voxel's move. The block maximum is separable: the larger over z +- 1 for every
// voxel of a row ("z-columns"), then over y +- 1 of three such rows, then over x +- 1.
// A worker takes one z and a chunk of x and walks y, keeping the z-columns of rows
// y - 1, y and y + 1, so each is formed once and used three times; every step is a loop
// over the chunk that the compiler vectorises. set(v, move) stores the move of voxel v.
template <class Set>
void voxelMoves(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const char* label, const Set& set) {
  constexpr int32_t kChunk = 64;
  const int32_t chunks = (g.nx + kChunk - 1) / kChunk;
  const float* const values = sdf.data();
  Kokkos::parallel_for(
      label, Policy1D(space, 0, int64_t(g.nz) * chunks), KOKKOS_LAMBDA(int64_t task) {
        using detail::Cand;
        const int32_t z = int32_t(task / chunks), x0 = int32_t(task % chunks) * kChunk;
        const int32_t w = g.nx - x0 < kChunk ? g.nx - x0 : kChunk;
        const int32_t xl = x0 == 0 ? g.nx - 1 : x0 - 1, xh = x0 + w == g.nx ? 0 : x0 + w;  // halo columns
        const int32_t zs[3] = {stepWrap(z, -1, g.nz), z, stepWrap(z, 1, g.nz)};
        // zv/zk[s][t]: the z-column of x = x0 - 1 + t in the row held by slot s
        float zv[3][kChunk + 2];
        int32_t zk[3][kChunk + 2];
        auto fill = [&](int s, int32_t y) {
          int64_t row[3];
          for (int j = 0; j < 3; ++j) row[j] = (int64_t(zs[j]) * g.ny + y) * g.nx;
          for (int32_t t = 0; t < w; ++t) zv[s][t + 1] = values[row[0] + x0 + t], zk[s][t + 1] = int32_t(row[0] + x0 + t);
          for (int j = 1; j < 3; ++j)
            detail::takeLarger(values + row[j] + x0, detail::Consecutive{int32_t(row[j] + x0)}, zv[s] + 1, zk[s] + 1,
                               w);
          for (int h = 0; h < 2; ++h) {
            const int32_t x = h == 0 ? xl : xh, t = h == 0 ? 0 : w + 1;
            Cand c{values[row[0] + x], int32_t(row[0] + x)};
            for (int j = 1; j < 3; ++j) c = detail::larger(c, Cand{values[row[j] + x], int32_t(row[j] + x)});
            zv[s][t] = c.v, zk[s][t] = c.k;
          }
        };
        fill(0, stepWrap(0, -1, g.ny));
        fill(1, 0);
        float cv[kChunk + 2];
        int32_t ck[kChunk + 2], moves[kChunk];
        for (int32_t y = 0; y < g.ny; ++y) {
          // row y' lives in slot (y' + 1) % 3
          const int below = y % 3, here = (y + 1) % 3, above = (y + 2) % 3;
          fill(above, stepWrap(y, 1, g.ny));
          for (int32_t t = 0; t < w + 2; ++t) cv[t] = zv[below][t], ck[t] = zk[below][t];
          detail::takeLarger(zv[here], detail::Listed{zk[here]}, cv, ck, w + 2);
          detail::takeLarger(zv[above], detail::Listed{zk[above]}, cv, ck, w + 2);
          detail::blockMoves(cv, ck, moves, w);
          const int64_t base = (int64_t(z) * g.ny + y) * g.nx + x0;
          for (int32_t t = 0; t < w; ++t) set(base + t, moves[t]);
        }
      });
  space.fence();
}

// The segmentation's walk: in `keys` (grain labels or -1 on entry) every pore voxel's
// entry becomes its walk end and every other entry solidKey(entry). Returns the view
// that holds the result: `keys` or `scratch` (whose solid entries then match). With
// `peaks`, it receives the pore voxels that are their own move (the maxima), in flat order.
// With `settled`, it receives a number of moves within which every walk ended, or
// kMaxWalkMoves + 1 when some walk was cut at the limit. A non-empty `solidMoves` receives
// every solid voxel's move and -1 at pore voxels: gradientWalk's start when no pore walk was cut.
IntView poreWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& keys,
                 const IntView& scratch, IntView* peaks = nullptr, int* settled = nullptr,
                 const IntView& solidMoves = IntView());

// The walk on a box cut from a larger periodic grid, as the whole grid would walk it:
// `global` maps each box coordinate to its global one (x, then y, then z entries) and
// ties go to the larger global index. The box's outermost layer stands above every
// value, so a walk that comes next to it ends on it; a walk that ends inside the box is
// the whole grid's walk. Along the axes in `periodicAxes` (bits x y z) the box is the
// whole grid, aligned with it: there it wraps and has no outer layer. ends(v) = box
// index of the end of every pore voxel's walk (SDF > 0), -1 for the other voxels.
// `redo` flags the box coordinates (x, then y, then z entries) whose 3-neighbourhood along
// their axis reaches the outer layer or a jump of the global coordinates (see boxWalkRedo).
void boxWalk(const ExecSpace& space, const GridGeo& box, const SdfView& sdf,
             const Kokkos::View<const int64_t*, MemSpace>& global, int64_t globalNx, int64_t globalNy,
             unsigned periodicAxes, const Kokkos::View<const uint8_t*, MemSpace>& redo, const IntView& ends);

// out[i] = lut[end voxel of the walk from i], for every voxel, where lut holds the same
// entry for a pore voxel and its walk's end (as the segmentation's labels do). poreSettled:
// the pore walk's settled count (see poreWalk); when no pore walk was cut, the pore
// voxels' walks are not taken again; then a non-empty `solidMoves` (from poreWalk, overwritten
// here) saves finding the moves a second time.
void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& out,
                  const IntView& lut, int poreSettled = kMaxWalkMoves + 1, const IntView& solidMoves = IntView());

}  // namespace kernels
}  // namespace vesk

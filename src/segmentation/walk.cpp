#include "segmentation/walk.hpp"

#include <utility>

namespace vesk::kernels {
namespace {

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
KOKKOS_FUNCTION void takeLarger(const float* __restrict p, int32_t k0, float* __restrict bv,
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
KOKKOS_FUNCTION void blockMoves(const float* __restrict cv, const int32_t* __restrict ck, int32_t* __restrict moves,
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

// Every voxel's move, one x-row per worker: the block maximum of voxel x is the larger
// of three column maxima (x - 1, x, x + 1), each over the nine rows around the row
// (y +- 1, z +- 1, periodic), so each column is formed once and used three times.
// Columns are formed a chunk of x at a time, row after row, in loops the compiler can
// vectorise. set(v, move) stores the move of voxel v.
template <class Set>
void rowMoves(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const char* label, const Set& set) {
  constexpr int32_t kChunk = 64;
  const float* const values = sdf.data();
  Kokkos::parallel_for(
      label, Policy1D(space, 0, int64_t(g.ny) * g.nz), KOKKOS_LAMBDA(int64_t r) {
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        int64_t rows[9];
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            rows[(dz + 1) * 3 + dy + 1] = (int64_t(stepWrap(z, dz, g.nz)) * g.ny + stepWrap(y, dy, g.ny)) * g.nx;
        auto column = [&](int32_t x) {
          Cand c{values[rows[0] + x], int32_t(rows[0] + x)};
          for (int j = 1; j < 9; ++j) c = larger(c, Cand{values[rows[j] + x], int32_t(rows[j] + x)});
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
            takeLarger(p, k0, cv + 1, ck + 1, w);
          }
          int32_t moves[kChunk];
          blockMoves(cv, ck, moves, w);
          const int64_t base = r * g.nx + x0;
          for (int32_t t = 0; t < w; ++t) set(base + t, moves[t]);
        }
      });
  space.fence();
}

// The walk from i ends at step^512(i) (a maximum is a fixed point of step).
// Instead of walking each voxel separately, compute every voxel's single move
// and compose the move map with itself: raising it to the 4th power four times
// and squaring once gives exactly 4^4 * 2 = 512 moves. Moves strictly improve
// (SDF, index), so a voxel is a fixed point of every composed map exactly when it
// is a maximum: once a pass leaves every voxel at a fixed point, every walk has
// ended and the map is final.
//
// Negative entries are not voxels and stay as they are (the segmentation keeps its
// grain labels there); a move onto one is not taken, so every index read stays in
// range whatever the entries hold.
// Returns the view that holds the end voxels (either `out` or `scratch`).
IntView composeMoves(const ExecSpace& space, int64_t n, IntView out, IntView scratch) {
  FlagView open("vesk::gradient_path_open");
  // negative entries are copied by the first pass; afterwards both views hold them
  bool first = true;
  for (int moves = 1; moves < kMaxWalkMoves; first = false) {
    const bool fourth = moves * 4 <= kMaxWalkMoves;
    moves *= fourth ? 4 : 2;
    Kokkos::deep_copy(open, 0);
    const IntView cur = out, next = scratch;
    Kokkos::parallel_for(
        "vesk::gradient_path_jump", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
          const int32_t e = cur(i);
          if (e < 0) {
            if (first) next(i) = e;
            return;
          }
          auto hop = [&](int32_t a) {
            const int32_t b = cur(a);
            return b < 0 ? a : b;
          };
          int32_t f = hop(e);
          if (fourth) f = hop(hop(f));
          next(i) = f;
          if (f != e && hop(f) != f) raiseFlag(open);
        });
    space.fence();
    std::swap(out, scratch);
    int32_t flag = 0;
    Kokkos::deep_copy(flag, open);
    if (!flag) break;
  }
  return out;
}

}  // namespace

IntView poreWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& keys,
                 const IntView& scratch) {
  rowMoves(space, g, sdf, "vesk::pore_path", KOKKOS_LAMBDA(int64_t v, int32_t move) {
    keys(v) = sdf(v) > 0.0f ? move : solidKey(keys(v));
  });
  return composeMoves(space, voxelCount(g), keys, scratch);
}

void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& out,
                  const IntView& lut) {
  IntView a(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::gradient_path_ends"), out.extent(0));
  IntView b(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::gradient_path_scratch"), out.extent(0));
  rowMoves(space, g, sdf, "vesk::gradient_path", KOKKOS_LAMBDA(int64_t v, int32_t move) { a(v) = move; });
  const IntView ends = composeMoves(space, voxelCount(g), a, b);
  Kokkos::parallel_for(
      "vesk::gradient_path_lookup", Policy1D(space, 0, voxelCount(g)),
      KOKKOS_LAMBDA(int64_t i) { out(i) = lut(ends(i)); });
  space.fence();
}

}  // namespace vesk::kernels

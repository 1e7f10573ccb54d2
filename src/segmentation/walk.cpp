#include "segmentation/walk.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "grid/chunk_list.hpp"
#include "grid/staging.hpp"

namespace vesk::kernels {
namespace {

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
// Once few walks are still open, the later passes go over a list of them only: the
// other voxels sit on maxima, the same in every power of the map. A listed voxel's new
// entry is formed from the entries as they stood (kept aside in the scratch) and written
// back after the pass, exactly as a full pass would leave it.
//
// Returns the view that holds the end voxels (either `out` or `scratch`). With `settled`,
// it receives a number of moves within which every walk ended (the moves composed when
// none was found open), or kMaxWalkMoves + 1 when some walk was cut at the limit.
IntView composeMoves(const ExecSpace& space, int64_t n, IntView out, IntView scratch, int* settled = nullptr) {
  // The open voxels are listed as a full pass finds them; the list is used when they all fit.
  const int64_t cap = n / 8;
  const ChunkList open("vesk::segmentation::gradient_path_open", cap);
  const IntView list = open.items;
  int64_t listLen = -1;  // the listed voxels, once a full pass has listed every open one
  bool first = true;  // negative entries are copied by the first pass; afterwards both views hold them
  if (settled) *settled = kMaxWalkMoves + 1;
  for (int moves = 1; moves < kMaxWalkMoves; first = false) {
    const bool fourth = moves * 4 <= kMaxWalkMoves;
    moves *= fourth ? 4 : 2;
    const bool useList = listLen >= 0;
    const IntView cur = out, next = scratch;
    // f = the entry after this pass, and whether its walk is still open, from cur alone
    auto step = [=](int32_t e, int32_t& f) {
      auto hop = [&](int32_t a) {
        const int32_t b = cur(a);
        return b < 0 ? a : b;
      };
      f = hop(e);
      if (fourth) f = hop(hop(f));
      return f != e && hop(f) != f;
    };
    int64_t stillOpen = 0;
    if (useList) {
      Kokkos::parallel_reduce(
          "vesk::segmentation::gradient_path_jump", Policy1D(space, 0, listLen),
          KOKKOS_LAMBDA(int64_t t, int64_t& c) {
            int32_t f;
            c += step(cur(list(t)), f);
            next(t) = f;
          },
          stillOpen);
      space.fence();
      Kokkos::parallel_for(
          "vesk::segmentation::gradient_path_write", Policy1D(space, 0, listLen),
          KOKKOS_LAMBDA(int64_t t) { out(list(t)) = next(t); });
      space.fence();
    } else {
      // The first pass lists nothing: walks of four moves are rarely over.
      const bool listing = !first;
      Kokkos::deep_copy(open.count, 0);
      Kokkos::parallel_reduce(
          "vesk::segmentation::gradient_path_jump", Policy1D(space, 0, (n + kListChunk - 1) / kListChunk),
          KOKKOS_LAMBDA(int64_t k, int64_t& c) {
            int32_t found[kListChunk];
            int32_t m = 0;
            const int64_t end = (k + 1) * kListChunk < n ? (k + 1) * kListChunk : n;
            for (int64_t i = k * kListChunk; i < end; ++i) {
              const int32_t e = cur(i);
              if (e < 0) {
                if (first) next(i) = e;
                continue;
              }
              int32_t f;
              if (step(e, f)) {
                ++c;
                if (listing) found[m++] = int32_t(i);
              }
              next(i) = f;
            }
            open.append(found, m);
          },
          stillOpen);
    }
    if (!useList) {
      space.fence();
      std::swap(out, scratch);
      if (!first && stillOpen <= cap) listLen = stillOpen;
    }
    if (stillOpen == 0) {
      if (settled) *settled = moves;
      break;
    }
  }
  return out;
}

}  // namespace

IntView poreWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& keys,
                 const IntView& scratch, IntView* peaks, int* settled, const IntView& solidMoves) {
  // The fixed points are listed in the scratch on the way (it is free until the moves are
  // composed): at most one entry per voxel, so the list always fits.
  Kokkos::View<int32_t, MemSpace> found("vesk::segmentation::pore_peaks_found");
  const bool listPeaks = peaks != nullptr, keepSolid = solidMoves.extent(0) > 0;
  voxelMoves(space, g, sdf, "vesk::segmentation::pore_path", KOKKOS_LAMBDA(int64_t v, int32_t move) {
    const bool pore = sdf(v) > 0.0f;
    keys(v) = pore ? move : solidKey(keys(v));
    if (keepSolid) solidMoves(v) = pore ? -1 : move;
    if (listPeaks && pore && move == int32_t(v)) scratch(Kokkos::atomic_fetch_add(&found(), 1)) = move;
  });
  if (listPeaks) {
    int32_t count = 0;
    Kokkos::deep_copy(count, found);
    std::vector<int32_t> list(size_t(count), 0);
    copyToHost(list.data(), scratch, list.size());
    std::sort(list.begin(), list.end());  // flat order, whatever order the workers found them in
    *peaks = uploadCopy("vesk::segmentation::pore_peaks", list);
  }
  return composeMoves(space, voxelCount(g), keys, scratch, settled);
}

void boxWalk(const ExecSpace& space, const GridGeo& box, const SdfView& sdf,
             const Kokkos::View<const int64_t*, MemSpace>& global, int64_t globalNx, int64_t globalNy,
             unsigned periodicAxes, const Kokkos::View<const uint8_t*, MemSpace>& redo, const IntView& ends) {
  const int64_t n = voxelCount(box);
  const IntView scratch = freshView<int32_t>("vesk::segmentation::box_walk_scratch", size_t(n));
  // along a periodic axis the box is the whole grid: neighbours wrap, and it has no outer layer there
  const bool px = periodicAxes & 1u, py = periodicAxes & 2u, pz = periodicAxes & 4u;
  auto outer = KOKKOS_LAMBDA(int32_t X, int32_t Y, int32_t Z) {
    return (!px && (X == 0 || X == box.nx - 1)) || (!py && (Y == 0 || Y == box.ny - 1)) ||
           (!pz && (Z == 0 || Z == box.nz - 1));
  };
  // The move of voxel v when its block may reach the outer layer (which reads +inf: a walk that
  // steps next to it ends there, marked as possibly leaving the box) or wrap; ties go to the
  // larger global index.
  auto edgeMove = KOKKOS_LAMBDA(int64_t v) -> int32_t {
    const int32_t q = int32_t(v / box.nx), x = int32_t(v - int64_t(q) * box.nx), y = q % box.ny, z = q / box.ny;
    if (outer(x, y, z)) return int32_t(v);
    auto key = [&](int32_t X, int32_t Y, int32_t Z) {
      return (global(box.nx + box.ny + Z) * globalNy + global(box.nx + Y)) * globalNx + global(X);
    };
    float best = sdf(v);
    int64_t bestVoxel = v;
    int32_t bx = x, by = y, bz = z;
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          // inside the outer layer only periodic axes can step out of the box
          const int32_t X = stepWrap(x, dx, box.nx), Y = stepWrap(y, dy, box.ny), Z = stepWrap(z, dz, box.nz);
          const int64_t m = (int64_t(Z) * box.ny + Y) * box.nx + X;
          const float u = outer(X, Y, Z) ? INFINITY : sdf(m);
          // the global keys only for equal values (rare): the larger (SDF, key) pair wins
          if (u > best || (u == best && m != bestVoxel && key(X, Y, Z) > key(bx, by, bz))) {
            best = u;
            bestVoxel = m;
            bx = X, by = Y, bz = Z;
          }
        }
    return int32_t(bestVoxel);
  };
  // The whole grid's separable block maxima give every move where a voxel's block neither reaches the
  // outer layer nor spans a place where the global coordinates jump (the box wrapping around the grid):
  // there the box's flat order is the global one, so ties go the same way. `redo` flags the
  // coordinates (x, then y, then z) near such places; their voxels take the rule above.
  voxelMoves(space, box, sdf, "vesk::segmentation::box_walk_moves", KOKKOS_LAMBDA(int64_t v, int32_t move) {
    ends(v) = sdf(v) > 0.0f ? move : -1;  // solid: not walked; the composition keeps negative entries
  });
  Kokkos::parallel_for(
      "vesk::segmentation::box_walk_edges", Policy1D(space, 0, int64_t(box.ny) * box.nz), KOKKOS_LAMBDA(int64_t r) {
        const int32_t y = int32_t(r % box.ny), z = int32_t(r / box.ny);
        const bool row = redo(box.nx + y) || redo(box.nx + box.ny + z);
        const int64_t base = r * box.nx;
        for (int32_t x = 0; x < box.nx; ++x)
          if ((row || redo(x)) && sdf(base + x) > 0.0f) ends(base + x) = edgeMove(base + x);
      });
  space.fence();
  const IntView out = composeMoves(space, n, ends, scratch);
  if (out.data() != ends.data()) Kokkos::deep_copy(space, ends, out);
  space.fence();
}

void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& out,
                  const IntView& lut, int poreSettled, const IntView& solidMoves) {
  const bool poresEnded = poreSettled <= kMaxWalkMoves, reuse = poresEnded && solidMoves.extent(0) > 0;
  const IntView a = reuse ? solidMoves : freshView<int32_t>("vesk::segmentation::gradient_path_ends", out.extent(0));
  const IntView b = freshView<int32_t>("vesk::segmentation::gradient_path_scratch", out.extent(0));
  const int64_t n = voxelCount(g);
  // Moves only raise the SDF, so a walk that reaches a pore voxel p goes on along p's own
  // walk. When every pore walk ends on its maximum, lut holds the same entry for each voxel
  // of such a walk: wherever the walk from i is cut, it reads lut(p). Pore voxels are then
  // left out (negative entries stop every walk on them) and only the rest is composed.
  // With cut pore walks this fails, and every voxel's whole walk is taken.
  if (!reuse)
    voxelMoves(space, g, sdf, "vesk::segmentation::gradient_path", KOKKOS_LAMBDA(int64_t v, int32_t move) {
      a(v) = poresEnded && sdf(v) > 0.0f ? -1 : move;
    });
  const IntView ends = composeMoves(space, n, a, b);
  Kokkos::parallel_for(
      "vesk::segmentation::gradient_path_lookup", Policy1D(space, 0, n),
      KOKKOS_LAMBDA(int64_t i) {
        const int32_t e = ends(i);  // negative: a pore voxel left out (its own entry stands)
        out(i) = lut(e < 0 ? int32_t(i) : e);
      });
  space.fence();
}

}  // namespace vesk::kernels

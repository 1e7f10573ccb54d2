#include "segmentation/walk.hpp"

#include <utility>

namespace vesk::kernels {
namespace {

// The walk from i ends at step^512(i) (an extremum is a fixed point of step).
// Instead of walking each voxel separately, compute every voxel's single move
// and compose the move map with itself: raising it to the 4th power four times
// and squaring once gives exactly 4^4 * 2 = 512 moves. Moves strictly improve
// (SDF, index), so the map has no cycles: once a pass changes nothing, f^k == f
// means f is idempotent and already final.
// Returns the view that holds the end voxels (either `out` or `scratch`).
IntView walkEnds(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, bool ascendAll, IntView out,
                 IntView scratch) {
  const int64_t n = voxelCount(g);
  Kokkos::parallel_for(
      "vesk::gradient_path", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        out((int64_t(z) * g.ny + y) * g.nx + x) = int32_t(walkStep(g, sdf, x, y, z, ascendAll));
      });
  space.fence();
  FlagView changed("vesk::gradient_path_changed");
  for (int moves = 1; moves < kMaxWalkMoves;) {
    const bool fourth = moves * 4 <= kMaxWalkMoves;
    moves *= fourth ? 4 : 2;
    Kokkos::deep_copy(changed, 0);
    const IntView cur = out, next = scratch;
    Kokkos::parallel_for(
        "vesk::gradient_path_jump", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
          const int32_t e = cur(i);
          int32_t f = cur(e);
          if (fourth) f = cur(cur(f));
          next(i) = f;
          if (f != e) raiseFlag(changed);
        });
    space.fence();
    std::swap(out, scratch);
    int32_t flag = 0;
    Kokkos::deep_copy(flag, changed);
      if (!flag) break;
  }
  return out;
}

}  // namespace

void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, bool ascendAll, const IntView& out) {
  IntView scratch("vesk::gradient_path_scratch", out.extent(0));
  const IntView ends = walkEnds(space, g, sdf, ascendAll, out, scratch);
  if (ends.data() != out.data()) Kokkos::deep_copy(space, out, ends);
  space.fence();
}

void gradientWalk(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, bool ascendAll, const IntView& out,
                  const IntView& lut) {
  IntView a("vesk::gradient_path_ends", out.extent(0));
  IntView b("vesk::gradient_path_scratch", out.extent(0));
  const IntView ends = walkEnds(space, g, sdf, ascendAll, a, b);
  Kokkos::parallel_for(
      "vesk::gradient_path_lookup", Policy1D(space, 0, voxelCount(g)),
      KOKKOS_LAMBDA(int64_t i) { out(i) = lut(ends(i)); });
  space.fence();
}

}  // namespace vesk::kernels

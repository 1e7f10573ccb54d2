#include "segmentation/markers.hpp"

namespace vesk::kernels {

void initMarkers(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, float threshold, const IntView& labels) {
  Kokkos::parallel_for(
      "vesk::init_markers", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const int64_t v = (int64_t(z) * g.ny + y) * g.nx + x;
        const int32_t o = g.shift;
        const float s = sdf(o == 0 ? v : flatIndex(g, x + o, y + o, z + o));
        labels(v) = threshold > s ? int32_t(v) : -1;
      });
  space.fence();
}

void cclMergeMarkers(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed) {
  const int64_t sy = g.nx, sz = int64_t(g.nx) * g.ny;
  struct Offsets {
    int64_t flat[13];
  } interiorOffsets;
  for (int i = 0; i < 13; ++i) {
    const ForwardOffset d = forwardOffset(i);
    interiorOffsets.flat[i] = d.dz * sz + d.dy * sy + d.dx;
  }
  Kokkos::parallel_for(
      "vesk::merge_markers", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const int64_t v = z * sz + y * sy + x;
        const int32_t own = labels(v);
        if (own == -1) return;
        const bool interior = x > 0 && x < g.nx - 1 && y > 0 && y < g.ny - 1 && z < g.nz - 1;
        const Block27 blk = interior ? Block27{} : blockAround(g, x, y, z);
        for (int i = 0; i < 13; ++i) {
          int64_t m = v + interiorOffsets.flat[i];
          if (!interior) {
            const ForwardOffset d = forwardOffset(i);
            m = blk.at(d.dx, d.dy, d.dz);
          }
          const int32_t nb = labels(m);
          if (nb == -1 || nb == own) continue;
          const int32_t ra = findRoot(labels, own);
          const int32_t rb = findRoot(labels, nb);
          if (ra == rb) continue;
          const int32_t hi = ra > rb ? ra : rb;
          const int32_t lo = ra > rb ? rb : ra;
          // hi was a root when found; skip the atomic when another link already went lower
          if (labels(hi) > lo) Kokkos::atomic_min(&labels(hi), lo);
          raiseFlag(changed);
        }
      });
  space.fence();
}

void cclLinkRuns(const ExecSpace& space, const GridGeo& g, const IntView& labels) {
  // One worker per x-row: each marker points at the first marker of its run
  // (no wrap). A valid forest under the same invariants, with far fewer trees
  // for the merge passes to join.
  const int64_t rows = int64_t(g.ny) * g.nz;
  Kokkos::parallel_for(
      "vesk::merge_runs", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        const int64_t base = r * g.nx;
        int32_t start = -1;
        for (int32_t x = 0; x < g.nx; ++x) {
          const int64_t v = base + x;
          if (labels(v) == -1) {
            start = -1;
          } else if (start == -1) {
            start = int32_t(v);
          } else {
            labels(v) = start;
          }
        }
      });
  space.fence();
}

template <class View>
static void flattenImpl(const ExecSpace& space, const View& labels, int64_t n) {
  using T = typename View::non_const_value_type;
  Kokkos::parallel_for(
      "vesk::flatten", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        const T v = labels(i);
        if (v < 0) return;
        labels(i) = findRoot(labels, v);
      });
  space.fence();
}

void cclFlatten(const ExecSpace& space, const IntView& labels, int64_t n) { flattenImpl(space, labels, n); }
void cclFlatten(const ExecSpace& space, const LongView& labels, int64_t n) { flattenImpl(space, labels, n); }

}  // namespace vesk::kernels

namespace vesk {

int connectMarkers(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed) {
  kernels::cclLinkRuns(space, g, labels);
  int passes = 0;
  for (;;) {
    ++passes;
    Kokkos::deep_copy(changed, 0);
    kernels::cclMergeMarkers(space, g, labels, changed);
    kernels::cclFlatten(space, labels, voxelCount(g));
    space.fence();
    int32_t flag = 0;
    Kokkos::deep_copy(flag, changed);
    if (flag == 0) return passes;
  }
}

}  // namespace vesk

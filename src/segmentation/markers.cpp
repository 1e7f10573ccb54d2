#include "segmentation/markers.hpp"

namespace vesk::kernels {

void initMarkers(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, float threshold, const IntView& labels) {
  Kokkos::parallel_for(
      "vesk::init_markers", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const int64_t v = flatIndex(g, x, y, z);
        const int32_t o = g.shift;
        const float s = sdf(flatIndex(g, x + o, y + o, z + o));
        labels(v) = threshold > s ? int32_t(v) : -1;
      });
  space.fence();
}

void cclMergeMarkers(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed) {
  Kokkos::parallel_for(
      "vesk::merge_markers", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const Block27 blk = blockAround(g, x, y, z);
        const int32_t own = labels(blk.at(0, 0, 0));
        if (own == -1) return;
        for (int i = 0; i < 13; ++i) {
          const ForwardOffset d = forwardOffset(i);
          const int32_t nb = labels(blk.at(d.dx, d.dy, d.dz));
          if (nb == -1 || nb == own) continue;
          const int32_t ra = findRoot(labels, own);
          const int32_t rb = findRoot(labels, nb);
          if (ra == rb) continue;
          const int32_t hi = ra > rb ? ra : rb;
          const int32_t lo = ra > rb ? rb : ra;
          Kokkos::atomic_min(&labels(hi), lo);
          changed() = 1;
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

#pragma once
// Deep-solid markers joined into 26-connected components by a lock-free
// union-find that lives in the label array itself (links by minimum index).
#include "grid/grid.hpp"

namespace vesk::kernels {

void initMarkers(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, float threshold, const IntView& labels);
void cclMergeMarkers(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed);
void cclLinkRuns(const ExecSpace& space, const GridGeo& g, const IntView& labels);
void cclFlatten(const ExecSpace& space, const IntView& labels, int64_t n);
void cclFlatten(const ExecSpace& space, const LongView& labels, int64_t n);

}  // namespace vesk::kernels

namespace vesk {

// Merge and flatten until a pass links nothing; returns the number of passes.
int connectMarkers(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed);

// Root of a union-find entry: follow parents until an entry points to itself.
template <class View, class T>
KOKKOS_INLINE_FUNCTION T findRoot(const View& parent, T v) {
  T p = parent(v);
  while (p != v) {
    v = p;
    p = parent(v);
  }
  return v;
}

}  // namespace vesk

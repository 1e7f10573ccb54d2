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

// Joins the markers into components (labels end as each component's smallest index);
// returns the number of merge passes.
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

// Joins the trees of a and b by hanging the larger root under the smaller one.
// The link is a compare-exchange that succeeds only while the larger root is still
// a root, retried with fresh roots otherwise, so concurrent links are never lost and
// one pass over all neighbour pairs joins every component. Returns whether the
// trees were separate.
template <class View, class T>
KOKKOS_INLINE_FUNCTION bool unite(const View& parent, T a, T b) {
  for (;;) {
    a = findRoot(parent, a);
    b = findRoot(parent, b);
    if (a == b) return false;
    const T hi = a > b ? a : b, lo = a > b ? b : a;
    if (Kokkos::atomic_compare_exchange(&parent(hi), hi, lo) == hi) return true;
  }
}

}  // namespace vesk

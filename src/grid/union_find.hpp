#pragma once
// Lock-free union-find over a parent view (entry == own index: a root; negative:
// not part of any set). Trees always hang larger roots under smaller ones, so a
// flattened set ends pointing at its smallest index.
#include "grid/grid.hpp"

namespace vesk {

// Root of a union-find entry: follow parents until an entry points to itself. On the
// way every entry visited is pointed at its grandparent (path halving), so later finds
// take shorter paths. Only entries that are not roots are rewritten, always to one of
// their own ancestors: sets and roots stay what they were, whatever other workers do.
template <class View, class T>
KOKKOS_INLINE_FUNCTION T findRoot(const View& parent, T v) {
  T p = parent(v);
  while (p != v) {
    const T gp = parent(p);
    if (gp != p) parent(v) = gp;
    v = p;
    p = gp;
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

namespace kernels {
// Points every non-negative entry of parent[0, n) straight at its root.
void flattenRoots(const ExecSpace& space, const IntView& parent, int64_t n);
void flattenRoots(const ExecSpace& space, const LongView& parent, int64_t n);
}  // namespace kernels

}  // namespace vesk

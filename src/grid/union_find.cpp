#include "grid/union_find.hpp"

namespace vesk::kernels {
namespace {

template <class View>
void flattenImpl(const ExecSpace& space, const View& parent, int64_t n) {
  using T = typename View::non_const_value_type;
  Kokkos::parallel_for(
      "vesk::grid::flatten", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        const T v = parent(i);
        if (v < 0) return;
        parent(i) = findRoot(parent, v);
      });
  space.fence();
}

}  // namespace

void flattenRoots(const ExecSpace& space, const IntView& parent, int64_t n) { flattenImpl(space, parent, n); }
void flattenRoots(const ExecSpace& space, const LongView& parent, int64_t n) { flattenImpl(space, parent, n); }

}  // namespace vesk::kernels

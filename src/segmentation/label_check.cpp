#include "segmentation/label_check.hpp"

namespace vesk::kernels {

LabelSummary summariseLabels(const ExecSpace& space, const LabelView& labels, const SdfView& sdf) {
  const int64_t n = int64_t(labels.extent(0));
  LabelSummary s;
  if (n == 0) return s;
  Kokkos::MinMaxScalar<int32_t> range;
  Kokkos::parallel_reduce(
      "vesk::segmentation::label_range", Policy1D(space, 0, n),
      KOKKOS_LAMBDA(int64_t i, Kokkos::MinMaxScalar<int32_t>& r) {
        const int32_t l = labels(i);
        if (l < r.min_val) r.min_val = l;
        if (l > r.max_val) r.max_val = l;
      },
      Kokkos::MinMax<int32_t>(range));
  Kokkos::parallel_reduce(
      "vesk::segmentation::label_outside_pores", Policy1D(space, 0, n),
      KOKKOS_LAMBDA(int64_t i, int64_t& c) { c += labels(i) > 0 && !(sdf(i) > 0.0f) ? 1 : 0; }, s.outsidePores);
  space.fence();
  s.minLabel = range.min_val;
  s.maxLabel = range.max_val;
  return s;
}

}  // namespace vesk::kernels

#include "grid/scan.hpp"

namespace vesk::kernels {

int64_t exclusiveScan(const ExecSpace& space, const LongView& counts, const char* label) {
  int64_t total = 0;
  Kokkos::parallel_scan(
      label, Policy1D(space, 0, int64_t(counts.extent(0))),
      KOKKOS_LAMBDA(int64_t i, int64_t& sum, bool final) {
        const int64_t c = counts(i);
        if (final) counts(i) = sum;
        sum += c;
      },
      total);
  space.fence();
  return total;
}

}  // namespace vesk::kernels

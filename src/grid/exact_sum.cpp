#include "grid/exact_sum.hpp"

namespace vesk {

FixedScale fixedScaleFor(double bound, double terms) {
  FixedScale s;
  if (!(bound > 0.0) || !(terms >= 1.0)) return s;  // every term is zero
  // terms * bound < 2^(ilogb(terms) + 1) * 2^(ilogb(bound) + 1): one more factor of two
  // covers rounding in the terms and in partial sums formed before they are added
  s.e = 120 - std::ilogb(terms) - std::ilogb(bound);
  s.up1 = std::ldexp(1.0, s.e / 2);
  s.up2 = std::ldexp(1.0, s.e - s.e / 2);
  return s;
}

std::vector<double> fixedSumsToHost(const FixedSumView& s, FixedScale scale) {
  const auto h = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), s);
  std::vector<double> out(h.extent(0));
  for (size_t i = 0; i < out.size(); ++i) {
#if defined(__SIZEOF_INT128__)
    const __int128 v = __int128((static_cast<unsigned __int128>(h(i, 1)) << 64) | h(i, 0));
    out[i] = std::ldexp(double(v), -scale.e);
#else
    out[i] = std::ldexp(double(int64_t(h(i, 1))) * 18446744073709551616.0 + double(h(i, 0)), -scale.e);
#endif
  }
  return out;
}

}  // namespace vesk

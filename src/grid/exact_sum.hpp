#pragma once
// Sums of doubles that come out the same whatever order their terms arrive in, and so
// whatever the number of workers: each term is rounded once to a multiple of 2^-e and
// added as a 128-bit integer, which is exact and commutes. The scale e is fixed before
// any term is added, from a bound on the terms, so that no sum can overflow; the total
// is rounded to a double once at the end.
#include <cmath>
#include <cstdint>
#include <vector>

#include "grid/grid.hpp"

namespace vesk {

// Sum i: [i][0] the low and [i][1] the high 64 bits of a two's-complement 128-bit integer.
using FixedSumView = Kokkos::View<uint64_t* [2], MemSpace>;

struct FixedScale {
  int e = 0;                   // terms are held in units of 2^-e
  double up1 = 1.0, up2 = 1.0;  // 2^e in two factors (2^e alone may not be a double)
};

// The scale for at most `terms` terms of magnitude at most `bound` (finite): every sum, and
// every partial sum added, stays below 2^123 units.
FixedScale fixedScaleFor(double bound, double terms);

// Adds x, rounded to the nearest multiple of 2^-e, to sum i. |x| must respect the scale's bound.
KOKKOS_INLINE_FUNCTION void atomicAddFixed(const FixedSumView& s, int64_t i, double x, FixedScale scale) {
  // Scaling by powers of two is exact (a term too small for the grid may pass through a
  // subnormal on the way, and still rounds to zero units). Below 2^52, adding and taking
  // away 2^52 rounds to the nearest integer, ties to even; above, a double is an integer.
  double y = std::fabs(x) * scale.up1 * scale.up2;
  if (!(y < 0x1p123)) y = 0x1.fffffffffffffp122;  // out of bounds (inputs changed meanwhile): wrong, never undefined
  if (y < 0x1p52) y = (y + 0x1p52) - 0x1p52;
  // y < 2^123: the split into 64-bit halves is exact (the low half keeps a subset of its bits)
  uint64_t hi = uint64_t(y * 0x1p-64);
  uint64_t lo = uint64_t(y - double(hi) * 0x1p64);
  if (x < 0) {  // two's complement
    lo = ~lo + 1;
    hi = ~hi + (lo == 0 ? 1 : 0);
  }
  // a carry out of the low half is seen by the add that causes it, whatever others do meanwhile
  const uint64_t before = Kokkos::atomic_fetch_add(&s(i, 0), lo);
  Kokkos::atomic_add(&s(i, 1), hi + (before + lo < before ? 1 : 0));
}

// The sums as doubles, each rounded once.
std::vector<double> fixedSumsToHost(const FixedSumView& s, FixedScale scale);

}  // namespace vesk

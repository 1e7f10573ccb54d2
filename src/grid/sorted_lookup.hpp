#pragma once
// Value stored for `key` in a table sorted by key (binary search), or `missing`.
#include "grid/grid.hpp"

namespace vesk {

template <class Keys, class Values, class K, class V>
KOKKOS_INLINE_FUNCTION V sortedLookup(const Keys& keys, const Values& values, int64_t size, K key, V missing) {
  int64_t lo = 0, hi = size - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const K k = keys(mid);
    if (k == key) return values(mid);
    if (k < key)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return missing;
}

}  // namespace vesk

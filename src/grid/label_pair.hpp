#pragma once
// A pair of labels and its 64-bit key. The key orders pairs as (smaller, larger)
// signed labels when compared as unsigned integers, so sorting keys sorts pairs.
#include <cstdint>

#include "grid/kokkos_compat.hpp"

namespace vesk {

// One adjacency row; a < b. Vectors of these go to Python as (M, 2) int32 arrays.
struct LabelPair {
  int32_t a;
  int32_t b;
};
static_assert(sizeof(LabelPair) == 8, "LabelPair is exported as two packed int32");

// Flipping each sign bit makes signed order unsigned order.
KOKKOS_INLINE_FUNCTION uint64_t pairKey(int32_t l, int32_t m) {
  const int32_t lo = l < m ? l : m, hi = l < m ? m : l;
  return (uint64_t(uint32_t(lo) ^ 0x80000000u) << 32) | uint64_t(uint32_t(hi) ^ 0x80000000u);
}

KOKKOS_INLINE_FUNCTION LabelPair pairOfKey(uint64_t key) {
  return LabelPair{int32_t(uint32_t(key >> 32) ^ 0x80000000u), int32_t(uint32_t(key) ^ 0x80000000u)};
}

}  // namespace vesk

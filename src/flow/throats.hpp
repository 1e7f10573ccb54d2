#pragma once
// Patches become the ordered throat list; a sorted root table maps patch id -> throat.
#include <vector>

#include "flow/faces.hpp"
#include "grid/label_pair.hpp"
#include "grid/sorted_lookup.hpp"

namespace vesk {

struct ThroatTable {
  std::vector<LabelPair> pairs;  // throat order: (a, b, root face)
  Kokkos::View<int64_t*, MemSpace> keys;   // root faces' places, ascending
  Kokkos::View<int32_t*, MemSpace> slots;  // throat index of keys[j]
};

// Throat index of patch id K, or -1.
KOKKOS_INLINE_FUNCTION int32_t throatOf(const Kokkos::View<const int64_t*, MemSpace>& keys,
                                        const Kokkos::View<const int32_t*, MemSpace>& slots, int64_t M, int64_t K) {
  return sortedLookup(keys, slots, M, K, int32_t(-1));
}

// Patch roots are the listed faces j with fpar(j) == j (keys hold their places).
ThroatTable collectThroats(const ExecSpace& space, const FaceList& list, const LongView& fpar);

}  // namespace vesk

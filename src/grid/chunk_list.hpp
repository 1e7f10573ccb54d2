#pragma once
// Listing without a scan: a worker gathers the items of its chunk of indices, then claims
// room for all of them in a shared list with one atomic add. The order of chunks is not
// kept. Items past the capacity are dropped, and `count` still says how many there were,
// so a caller sees that the list overflowed.
#include <string>

#include "grid/grid.hpp"

namespace vesk {

constexpr int64_t kListChunk = 2048;  // indices a worker gathers before one atomic add

struct ChunkList {
  IntView items;
  Kokkos::View<int64_t, MemSpace> count;

  ChunkList(const std::string& label, int64_t capacity)
      : items(Kokkos::view_alloc(Kokkos::WithoutInitializing, label), size_t(capacity)),
        count(label + "_count") {}

  // Appends found[0, m) (a chunk's items).
  KOKKOS_INLINE_FUNCTION void append(const int32_t* found, int32_t m) const {
    if (m == 0) return;
    const int64_t at = Kokkos::atomic_fetch_add(&count(), int64_t(m));
    if (at + m <= int64_t(items.extent(0)))
      for (int32_t t = 0; t < m; ++t) items(at + t) = found[t];
  }
};

}  // namespace vesk

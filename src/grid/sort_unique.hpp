#pragma once
// Sorting a long host list of keys that repeats a few values many times.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "grid/grid.hpp"

namespace vesk {

// Sorts `keys` and drops repeats. Chunks are sorted and deduplicated by all host workers
// at once; what is left (each value at most once a chunk) is sorted once more.
template <class T>
void sortUnique(std::vector<T>& keys) {
  using Host = Kokkos::DefaultHostExecutionSpace;
  const int64_t n = int64_t(keys.size());
  const int64_t chunks = std::min<int64_t>(int64_t(4) * Host().concurrency(), n / 65536);
  if (chunks > 1) {
    std::vector<int64_t> kept(size_t(chunks), 0);
    T* const data = keys.data();
    int64_t* const out = kept.data();
    Kokkos::parallel_for(
        "vesk::sort_unique_chunks", Kokkos::RangePolicy<Host, Kokkos::IndexType<int64_t>>(0, chunks),
        [=](int64_t c) {
          T* const b = data + n * c / chunks;
          T* const e = data + n * (c + 1) / chunks;
          std::sort(b, e);
          out[c] = std::unique(b, e) - b;
        });
    Host().fence();
    int64_t end = 0;
    for (int64_t c = 0; c < chunks; ++c) {
      const T* const b = data + n * c / chunks;
      if (b != data + end) std::copy(b, b + kept[size_t(c)], data + end);  // moves down, behind unread data
      end += kept[size_t(c)];
    }
    keys.resize(size_t(end));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace vesk

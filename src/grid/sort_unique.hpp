#pragma once
// Sorting a long host list of keys that repeats a few values many times.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "grid/grid.hpp"

namespace vesk {

// Drops the repeats of [b, e) in place, first occurrences kept in order; returns the new
// end. A small open-addressing table of the values seen (grown as it fills) stays in
// cache when, as here, few distinct values repeat many times.
template <class T>
T* dropRepeats(T* b, T* e) {
  size_t cap = 1024, size = 0;
  std::vector<T> table(cap);
  std::vector<uint8_t> used(cap, 0);
  auto slot = [](T v, size_t mask) { return size_t((uint64_t(v) * 0x9E3779B97F4A7C15ull) >> 20) & mask; };
  T* out = b;
  for (T* p = b; p != e; ++p) {
    const T v = *p;
    size_t h = slot(v, cap - 1);
    while (used[h] && table[h] != v) h = (h + 1) & (cap - 1);
    if (used[h]) continue;
    used[h] = 1;
    table[h] = v;
    *out++ = v;
    if (++size * 2 > cap) {  // keep the table at most half full: rebuild it twice as large
      cap *= 2;
      table.assign(cap, T());
      used.assign(cap, 0);
      for (T* q = b; q != out; ++q) {
        size_t k = slot(*q, cap - 1);
        while (used[k]) k = (k + 1) & (cap - 1);
        used[k] = 1;
        table[k] = *q;
      }
    }
  }
  return out;
}

// Sorts `keys` and drops repeats. Chunks are deduplicated by all host workers at once;
// what is left (each value at most once a chunk) is sorted.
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
        "vesk::grid::sort_unique_chunks", Kokkos::RangePolicy<Host, Kokkos::IndexType<int64_t>>(0, chunks),
        [=](int64_t c) {
          T* const b = data + n * c / chunks;
          T* const e = data + n * (c + 1) / chunks;
          out[c] = dropRepeats(b, e) - b;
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

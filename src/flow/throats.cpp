/*
 * Numbers the roots of the forest held in `fpar` and returns one label pair per root. Roots are
 * gathered on the device with their keys, sorted on the host, and their ranks written back to
 * `throatAt`, so entry m of the result belongs to the root whose `throatAt` is m.
 */
#include "flow/throats.hpp"

#include <algorithm>

#include "grid/staging.hpp"

namespace vesk {

// Only root places of `throatAt` are written; other entries keep their contents.
std::vector<LabelPair> collectThroats(const ExecSpace& space, const FaceList& list, const LongView& fpar,
                                      const LongView& throatAt) {
  const int64_t F = list.count;
  const LongView key = list.key;
  // Roots (places j with fpar(j) == j) are few: count them first so the buffers hold
  // exactly them.
  int64_t rootCount = 0;
  Kokkos::parallel_reduce(
      "vesk::flow::face_roots_count", Policy1D(space, 0, F), KOKKOS_LAMBDA(int64_t f, int64_t& c) { c += fpar(f) == f; },
      rootCount);
  space.fence();
  const size_t cap = size_t(std::max<int64_t>(rootCount, 1));
  LongView rbuf("vesk::flow::rbuf", cap), pbuf("vesk::flow::pbuf", cap);
  FlagView rcnt("vesk::flow::rcnt");
  Kokkos::deep_copy(rcnt, 0);
  Kokkos::parallel_for(
      "vesk::flow::face_roots", Policy1D(space, 0, F), KOKKOS_LAMBDA(int64_t f) {
        if (fpar(f) != f) return;
        // Slots are handed out in whatever order threads arrive, so the buffers' order can vary
        // between runs until the sort below.
        const int32_t j = Kokkos::atomic_fetch_add(&rcnt(), 1);
        rbuf(j) = f;
        pbuf(j) = key(f);
      });
  space.fence();

  int32_t R = 0;
  Kokkos::deep_copy(R, rcnt);
  std::vector<int64_t> roots(static_cast<size_t>(R)), keysOf(static_cast<size_t>(R));
  copyToHost(roots.data(), rbuf, size_t(R));
  copyToHost(keysOf.data(), pbuf, size_t(R));

  struct Record {
    int64_t root;
    uint64_t key;
  };
  std::vector<Record> records(static_cast<size_t>(R));
  for (int32_t j = 0; j < R; ++j) records[size_t(j)] = Record{roots[size_t(j)], uint64_t(keysOf[size_t(j)])};
  // Roots sharing a key stay separate, ordered by place: (key 7, root 9), (7, 4), (3, 12) become
  // 0: root 12, 1: root 4, 2: root 9.
  std::sort(records.begin(), records.end(),
            [](const Record& l, const Record& r) { return l.key != r.key ? l.key < r.key : l.root < r.root; });

  std::vector<LabelPair> pairs(static_cast<size_t>(R));
  for (int32_t m = 0; m < R; ++m) {
    pairs[size_t(m)] = pairOfKey(records[size_t(m)].key);
    roots[size_t(m)] = records[size_t(m)].root;
  }
  const auto rootOf = uploadCopy("vesk::flow::roots", roots);
  Kokkos::parallel_for(
      "vesk::flow::throat_at", Policy1D(space, 0, int64_t(R)), KOKKOS_LAMBDA(int64_t m) { throatAt(rootOf(m)) = m; });
  space.fence();
  return pairs;
}

}  // namespace vesk

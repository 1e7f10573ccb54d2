#include "flow/throats.hpp"

#include <algorithm>

namespace vesk {

ThroatTable collectThroats(const ExecSpace& space, int64_t F, const LongView& fpar, const LongView& fpair) {
  // Roots are few: count them first so the buffers hold exactly them (a buffer per
  // face would be gigabytes of zeroed memory on large grids).
  int64_t rootCount = 0;
  Kokkos::parallel_reduce(
      "nf::face_roots_count", Policy1D(space, 0, F), KOKKOS_LAMBDA(int64_t f, int64_t& c) { c += fpar(f) == f; },
      rootCount);
  space.fence();
  const size_t cap = size_t(std::max<int64_t>(rootCount, 1));
  LongView rbuf("nf::rbuf", cap), pbuf("nf::pbuf", cap);
  FlagView rcnt("nf::rcnt");
  Kokkos::deep_copy(rcnt, 0);
  Kokkos::parallel_for(
      "nf::face_roots", Policy1D(space, 0, F), KOKKOS_LAMBDA(int64_t f) {
        if (fpar(f) != f) return;
        const int32_t j = Kokkos::atomic_fetch_add(&rcnt(), 1);
        rbuf(j) = f;
        pbuf(j) = fpair(f);
      });
  space.fence();

  int32_t R = 0;
  Kokkos::deep_copy(R, rcnt);
  const auto first = std::make_pair(size_t(0), size_t(R));
  auto roots = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), Kokkos::subview(rbuf, first));
  auto keysOf = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), Kokkos::subview(pbuf, first));

  struct Record {
    int64_t root, key;
  };
  std::vector<Record> records(static_cast<size_t>(R));
  for (int32_t j = 0; j < R; ++j) records[size_t(j)] = Record{roots(j), keysOf(j)};
  std::sort(records.begin(), records.end(),
            [](const Record& l, const Record& r) { return l.key != r.key ? l.key < r.key : l.root < r.root; });

  ThroatTable t;
  t.pairs.resize(size_t(R));
  std::vector<int64_t> keys(static_cast<size_t>(R));
  for (int32_t m = 0; m < R; ++m) {
    const Record& r = records[size_t(m)];
    t.pairs[size_t(m)] = LabelPair{int32_t(r.key >> 32), int32_t(r.key & 0x7FFFFFFF)};
    keys[size_t(m)] = r.root;
  }
  std::sort(keys.begin(), keys.end());
  std::vector<int32_t> slots(static_cast<size_t>(R));
  for (int32_t m = 0; m < R; ++m) {
    const auto j = std::lower_bound(keys.begin(), keys.end(), records[size_t(m)].root) - keys.begin();
    slots[size_t(j)] = m;
  }
  t.keys = Kokkos::View<int64_t*, MemSpace>("nf::keys", size_t(R));
  t.slots = Kokkos::View<int32_t*, MemSpace>("nf::slots", size_t(R));
  if (R > 0) {
    Kokkos::deep_copy(t.keys, Kokkos::View<int64_t*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(keys.data(), keys.size()));
    Kokkos::deep_copy(t.slots, Kokkos::View<int32_t*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(slots.data(), slots.size()));
  }
  return t;
}

}  // namespace vesk

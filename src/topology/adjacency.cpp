#include "topology/adjacency.hpp"

#include <algorithm>

namespace vesk {
namespace kernels {
namespace {

// The label pairs of one x-row, each voxel's +x, +y, +z faces in turn. A row tends
// to repeat the same few pairs, so pairs the row emitted a moment ago are skipped:
// the list is deduplicated at the end anyway, and this keeps it short.
template <class Labels, class Emit>
KOKKOS_INLINE_FUNCTION void rowPairs(const GridGeo& g, const Labels& labels, int32_t y, int32_t z, Emit&& emit) {
  const int64_t row = (int64_t(z) * g.ny + y) * g.nx;
  const int64_t rowY = (int64_t(z) * g.ny + stepWrap(y, 1, g.ny)) * g.nx;
  const int64_t rowZ = (int64_t(stepWrap(z, 1, g.nz)) * g.ny + y) * g.nx;
  constexpr int kRecent = 4;
  uint64_t recent[kRecent] = {~uint64_t(0), ~uint64_t(0), ~uint64_t(0), ~uint64_t(0)};
  int next = 0;
  for (int32_t x = 0; x < g.nx; ++x) {
    const int32_t L = labels(row + x);
    const int32_t nb[3] = {labels(row + stepWrap(x, 1, g.nx)), labels(rowY + x), labels(rowZ + x)};
    for (int a = 0; a < 3; ++a) {
      const int32_t B = nb[a];
      if (L == B) continue;
      const int32_t lo = L < B ? L : B, hi = L < B ? B : L;
      const uint64_t key = (uint64_t(uint32_t(lo)) << 32) | uint32_t(hi);
      bool seen = false;
      for (int r = 0; r < kRecent; ++r) seen = seen || recent[r] == key;
      if (seen) continue;
      recent[next] = key;
      next = (next + 1) % kRecent;
      emit(lo, hi);
    }
  }
}

}  // namespace

void boundaryPairs(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const int32_t*, MemSpace>& labels,
                   const LongView& rowOffset, const IntView& pairs) {
  const int64_t rows = int64_t(g.ny) * g.nz;
  Kokkos::parallel_for(
      "vesk::boundary_pairs", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        int64_t s = rowOffset(r);
        rowPairs(g, labels, int32_t(r % g.ny), int32_t(r / g.ny), [&](int32_t lo, int32_t hi) {
          pairs(2 * s) = lo;
          pairs(2 * s + 1) = hi;
          ++s;
        });
      });
  space.fence();
}

int64_t boundaryPairOffsets(const ExecSpace& space, const GridGeo& g,
                            const Kokkos::View<const int32_t*, MemSpace>& labels, const LongView& rowOffset) {
  const int64_t rows = int64_t(g.ny) * g.nz;
  Kokkos::parallel_for(
      "vesk::boundary_pairs_count", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        int64_t c = 0;
        rowPairs(g, labels, int32_t(r % g.ny), int32_t(r / g.ny), [&](int32_t, int32_t) { ++c; });
        rowOffset(r) = c;
      });
  space.fence();
  int64_t total = 0;
  Kokkos::parallel_scan(
      "vesk::boundary_pairs_scan", Policy1D(space, 0, rows),
      KOKKOS_LAMBDA(int64_t r, int64_t& sum, bool final) {
        const int64_t c = rowOffset(r);
        if (final) rowOffset(r) = sum;
        sum += c;
      },
      total);
  space.fence();
  return total;
}

}  // namespace kernels

std::vector<LabelPair> labelPairs(const Kokkos::View<const int32_t*, MemSpace>& labels, int32_t nx, int32_t ny,
                                  int32_t nz) {
  ExecSpace space;
  const GridGeo g{nx, ny, nz, 0};
  // Count per row, then fill: the pair buffer is exactly as long as the list.
  LongView rowOffset("pairs_offset", size_t(int64_t(ny) * nz));
  const int64_t k = kernels::boundaryPairOffsets(space, g, labels, rowOffset);
  IntView pairs("pairs", size_t(2 * k));
  kernels::boundaryPairs(space, g, labels, rowOffset, pairs);

  // Sorting packed keys orders by (a, b) as signed integers: flip each sign bit.
  std::vector<uint64_t> keys(static_cast<size_t>(k));
  {
    auto host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), pairs);
    for (int64_t i = 0; i < k; ++i)
      keys[size_t(i)] = (uint64_t(uint32_t(host(2 * i)) ^ 0x80000000u) << 32) | (uint32_t(host(2 * i + 1)) ^ 0x80000000u);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<LabelPair> out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    out[i] = LabelPair{int32_t(uint32_t(keys[i] >> 32) ^ 0x80000000u), int32_t(uint32_t(keys[i]) ^ 0x80000000u)};
  return out;
}

std::vector<LabelPair> extractTopology(const int32_t* labels, int64_t n, int32_t nx, int32_t ny, int32_t nz) {
  if (n == 0) return {};
  return labelPairs(uploadView("seg", labels, size_t(n)), nx, ny, nz);
}

}  // namespace vesk

#include "segmentation/flood.hpp"

namespace vesk::kernels {

void floodSweep(const ExecSpace& space, const GridGeo& g, const IntView& candidates, const IntView& labels,
                const IntView& next, const FlagView& changed) {
  const int64_t sy = g.nx, sz = int64_t(g.nx) * g.ny;
  struct Offsets {
    int64_t at[26];
  } offsets{};
  int k = 0;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (dx != 0 || dy != 0 || dz != 0) offsets.at[k++] = dz * sz + dy * sy + dx;
  const Divisor32 byX(uint32_t(g.nx)), byY(uint32_t(g.ny));
  Kokkos::parallel_for(
      "vesk::segmentation::flood", Policy1D(space, 0, int64_t(candidates.extent(0))), KOKKOS_LAMBDA(int64_t j) {
        const int32_t p = candidates(j);
        next(j) = -1;
        if (labels(p) != -1) return;
        const int32_t q = int32_t(byX.quotient(uint32_t(p))), z = int32_t(byY.quotient(uint32_t(q)));
        const int32_t x = p - q * g.nx, y = q - z * g.ny;
        const bool interior = x > 0 && x < g.nx - 1 && y > 0 && y < g.ny - 1 && z > 0 && z < g.nz - 1;
        // Labels are voxel indices or -1 (none): as unsigned, none is larger than every label,
        // so the smallest label is a plain minimum, without branches.
        uint32_t best = ~uint32_t(0);
        auto take = [&](int64_t v) {
          const uint32_t l = uint32_t(labels(v));
          best = l < best ? l : best;
        };
        if (interior) {
          for (int m = 0; m < 26; ++m) take(p + offsets.at[m]);
        } else {
          const Block27 blk = blockAround(g, x, y, z);
          for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
              for (int dx = -1; dx <= 1; ++dx)
                if (dx != 0 || dy != 0 || dz != 0) take(blk.at(dx, dy, dz));
        }
        if (best != ~uint32_t(0)) {
          next(j) = int32_t(best);
          raiseFlag(changed);
        }
      });
  space.fence();
}

int floodGrains(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed,
                const IntView& candidates, const IntView& next) {
  // Only unlabelled negative voxels can change, so the sweeps run over a list of them
  // and keep their new labels aside until the sweep is over (a Jacobi step without a
  // second full-grid buffer).
  int sweeps = 0;
  for (;;) {
    ++sweeps;
    Kokkos::deep_copy(changed, 0);
    floodSweep(space, g, candidates, labels, next, changed);
    int32_t flag = 0;
    Kokkos::deep_copy(flag, changed);
    if (!flag) return sweeps;
    Kokkos::parallel_for(
        "vesk::segmentation::flood_apply", Policy1D(space, 0, int64_t(candidates.extent(0))), KOKKOS_LAMBDA(int64_t j) {
          if (next(j) != -1) labels(candidates(j)) = next(j);
        });
    space.fence();
  }
}

int boxFlood(const ExecSpace& space, const GridGeo& box, const SdfView& sdf, const IntView& labels,
             unsigned periodicAxes) {
  const bool px = periodicAxes & 1u, py = periodicAxes & 2u, pz = periodicAxes & 4u;
  // Row by row (z, y): the outer layer is then a test of whole rows and of a row's two ends, with
  // no index division per voxel.
  const int64_t rows = int64_t(box.ny) * box.nz;
  const int32_t nx = box.nx;
  auto outerRow = KOKKOS_LAMBDA(int64_t r) {
    const int32_t y = int32_t(r % box.ny), z = int32_t(r / box.ny);
    return (!py && (y == 0 || y == box.ny - 1)) || (!pz && (z == 0 || z == box.nz - 1));
  };
  auto candidate = KOKKOS_LAMBDA(int64_t v) { return sdf(v) < 0.0f && labels(v) == -1; };
  Kokkos::View<int64_t*, MemSpace> counts(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::segmentation::box_flood_rows"),
                                          size_t(rows));
  Kokkos::parallel_for(
      "vesk::segmentation::box_flood_count", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        const int64_t base = r * nx;
        if (outerRow(r)) {
          for (int32_t x = 0; x < nx; ++x) labels(base + x) = 0;
          counts(r) = 0;
          return;
        }
        if (!px && nx > 0) labels(base) = labels(base + nx - 1) = 0;
        const int32_t lo = px ? 0 : 1, hi = px ? nx : nx - 1;
        int64_t c = 0;
        for (int32_t x = lo; x < hi; ++x) c += candidate(base + x) ? 1 : 0;
        counts(r) = c;
      });
  int64_t m = 0;
  Kokkos::parallel_scan(
      "vesk::segmentation::box_flood_offsets", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r, int64_t& at, bool final) {
        const int64_t c = counts(r);
        if (final) counts(r) = at;
        at += c;
      },
      m);
  space.fence();
  IntView candidates(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::segmentation::box_flood_candidates"), size_t(m));
  IntView next(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::segmentation::box_flood_next"), size_t(m));
  Kokkos::parallel_for(
      "vesk::segmentation::box_flood_list", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        if (outerRow(r)) return;
        const int64_t base = r * nx;
        const int32_t lo = px ? 0 : 1, hi = px ? nx : nx - 1;
        int64_t at = counts(r);
        for (int32_t x = lo; x < hi; ++x)
          if (candidate(base + x)) candidates(at++) = int32_t(base + x);
      });
  space.fence();
  FlagView changed("vesk::segmentation::box_flood_changed");
  return floodGrains(space, box, labels, changed, candidates, next);
}

}  // namespace vesk::kernels

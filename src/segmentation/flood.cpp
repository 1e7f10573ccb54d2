#include "segmentation/flood.hpp"

namespace vesk::kernels {

IntView floodCandidates(const ExecSpace& space, const SdfView& sdf, const IntView& labels) {
  const int64_t n = int64_t(sdf.extent(0));
  int64_t count = 0;
  Kokkos::parallel_reduce(
      "vesk::flood_candidates_count", Policy1D(space, 0, n),
      KOKKOS_LAMBDA(int64_t p, int64_t& c) { c += (sdf(p) < 0.0f && labels(p) == -1) ? 1 : 0; }, count);
  space.fence();
  IntView candidates("floodCandidates", size_t(count));
  Kokkos::parallel_scan(
      "vesk::flood_candidates", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t p, int64_t& pos, bool final) {
        if (!(sdf(p) < 0.0f && labels(p) == -1)) return;
        if (final) candidates(pos) = int32_t(p);
        ++pos;
      });
  space.fence();
  return candidates;
}

void floodSweep(const ExecSpace& space, const GridGeo& g, const IntView& candidates, const IntView& labels,
                const IntView& next, const FlagView& changed) {
  Kokkos::parallel_for(
      "vesk::flood", Policy1D(space, 0, int64_t(candidates.extent(0))), KOKKOS_LAMBDA(int64_t j) {
        const int64_t p = candidates(j);
        next(j) = -1;
        if (labels(p) != -1) return;
        const int32_t x = int32_t(p % g.nx), y = int32_t((p / g.nx) % g.ny), z = int32_t(p / (int64_t(g.nx) * g.ny));
        const Block27 blk = blockAround(g, x, y, z);
        int32_t best = -1;
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              if (dx == 0 && dy == 0 && dz == 0) continue;
              const int32_t l = labels(blk.at(dx, dy, dz));
              if (l != -1 && (best == -1 || l < best)) best = l;
            }
        if (best != -1) {
          next(j) = best;
          raiseFlag(changed);
        }
      });
  space.fence();
}

int floodGrains(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& labels,
                const FlagView& changed) {
  // Only unlabelled negative voxels can change, so the sweeps run over a list of them
  // and keep their new labels aside until the sweep is over (a Jacobi step without a
  // second full-grid buffer).
  const IntView candidates = floodCandidates(space, sdf, labels);
  const int64_t m = int64_t(candidates.extent(0));
  IntView next("labelsN", size_t(m));
  int sweeps = 0;
  for (;;) {
    ++sweeps;
    Kokkos::deep_copy(changed, 0);
    floodSweep(space, g, candidates, labels, next, changed);
    int32_t flag = 0;
    Kokkos::deep_copy(flag, changed);
    if (!flag) return sweeps;
    Kokkos::parallel_for(
        "vesk::flood_apply", Policy1D(space, 0, m), KOKKOS_LAMBDA(int64_t j) {
          if (next(j) != -1) labels(candidates(j)) = next(j);
        });
    space.fence();
  }
}

}  // namespace vesk::kernels

#include "segmentation/flood.hpp"

#include <string>
#include <utility>

namespace vesk::kernels {

int64_t floodCandidateCount(const ExecSpace& space, const SdfView& sdf, const IntView& labels) {
  int64_t count = 0;
  Kokkos::parallel_reduce(
      "vesk::flood_candidates_count", Policy1D(space, 0, int64_t(sdf.extent(0))),
      KOKKOS_LAMBDA(int64_t p, int64_t& c) { c += (sdf(p) < 0.0f && labels(p) == -1) ? 1 : 0; }, count);
  space.fence();
  return count;
}

int64_t floodCandidates(const ExecSpace& space, const SdfView& sdf, const IntView& labels, const IntView& candidates) {
  const int64_t m = int64_t(candidates.extent(0));
  int64_t found = 0;
  Kokkos::parallel_scan(
      "vesk::flood_candidates", Policy1D(space, 0, int64_t(sdf.extent(0))),
      KOKKOS_LAMBDA(int64_t p, int64_t& pos, bool final) {
        if (!(sdf(p) < 0.0f && labels(p) == -1)) return;
        // the bound holds unless the SDF changed since the count
        if (final && pos < m) candidates(pos) = int32_t(p);
        ++pos;
      },
      found);
  space.fence();
  return found < m ? found : m;
}

void floodSweep(const ExecSpace& space, const GridGeo& g, const IntView& candidates, const IntView& labels,
                const IntView& next, const FlagView& changed) {
  const int64_t sy = g.nx, sz = int64_t(g.nx) * g.ny;
  Kokkos::parallel_for(
      "vesk::flood", Policy1D(space, 0, int64_t(candidates.extent(0))), KOKKOS_LAMBDA(int64_t j) {
        const int32_t p = candidates(j);
        next(j) = -1;
        if (labels(p) != -1) return;
        // voxel indices fit in int32, whose division is the cheaper one
        const int32_t q = p / g.nx, x = p - q * g.nx, y = q % g.ny, z = q / g.ny;
        const bool interior = x > 0 && x < g.nx - 1 && y > 0 && y < g.ny - 1 && z > 0 && z < g.nz - 1;
        const Block27 blk = interior ? Block27{} : blockAround(g, x, y, z);
        int32_t best = -1;
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              if (dx == 0 && dy == 0 && dz == 0) continue;
              const int32_t l = labels(interior ? p + dz * sz + dy * sy + dx : blk.at(dx, dy, dz));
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
                const FlagView& changed, const IntView& scratch) {
  // Only unlabelled negative voxels can change, so the sweeps run over a list of them
  // and keep their new labels aside until the sweep is over (a Jacobi step without a
  // second full-grid buffer). With a scratch of one entry per voxel the list always fits
  // there, and the new labels after it when there is room.
  IntView candidates, next;
  int64_t m = 0;
  if (scratch.extent(0) >= sdf.extent(0)) {
    m = floodCandidates(space, sdf, labels, scratch);
    candidates = Kokkos::subview(scratch, std::make_pair(int64_t(0), m));
    next = 2 * m <= int64_t(scratch.extent(0))
               ? IntView(Kokkos::subview(scratch, std::make_pair(m, 2 * m)))
               : IntView(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("vesk::flood_next")), size_t(m));
  } else {
    m = floodCandidateCount(space, sdf, labels);
    candidates = IntView(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("vesk::flood_candidates")), size_t(m));
    next = IntView(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("vesk::flood_next")), size_t(m));
    m = floodCandidates(space, sdf, labels, candidates);
    candidates = Kokkos::subview(candidates, std::make_pair(int64_t(0), m));
  }
  int sweeps = 0;
  for (;;) {
    ++sweeps;
    Kokkos::deep_copy(changed, 0);
    floodSweep(space, g, candidates, labels, next, changed);
    int32_t flag = 0;
    Kokkos::deep_copy(flag, changed);
    if (!flag) return sweeps;
    Kokkos::parallel_for(
        "vesk::flood_apply", Policy1D(space, 0, int64_t(candidates.extent(0))), KOKKOS_LAMBDA(int64_t j) {
          if (next(j) != -1) labels(candidates(j)) = next(j);
        });
    space.fence();
  }
}

}  // namespace vesk::kernels

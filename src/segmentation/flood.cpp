#include "segmentation/flood.hpp"

namespace vesk::kernels {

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
        "vesk::flood_apply", Policy1D(space, 0, int64_t(candidates.extent(0))), KOKKOS_LAMBDA(int64_t j) {
          if (next(j) != -1) labels(candidates(j)) = next(j);
        });
    space.fence();
  }
}

int boxFlood(const ExecSpace& space, const GridGeo& box, const SdfView& sdf, const IntView& labels,
             unsigned periodicAxes) {
  const int64_t n = voxelCount(box);
  const bool px = periodicAxes & 1u, py = periodicAxes & 2u, pz = periodicAxes & 4u;
  auto outer = KOKKOS_LAMBDA(int64_t v) {
    const int64_t q = v / box.nx, x = v - q * box.nx, y = q % box.ny, z = q / box.ny;
    return (!px && (x == 0 || x == box.nx - 1)) || (!py && (y == 0 || y == box.ny - 1)) ||
           (!pz && (z == 0 || z == box.nz - 1));
  };
  int64_t m = 0;
  Kokkos::parallel_reduce(
      "vesk::box_flood_count", Policy1D(space, 0, n),
      KOKKOS_LAMBDA(int64_t v, int64_t& c) {
        if (outer(v))
          labels(v) = 0;
        else if (sdf(v) < 0.0f && labels(v) == -1)
          ++c;
      },
      m);
  space.fence();
  IntView candidates(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::box_flood_candidates"), size_t(m));
  IntView next(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::box_flood_next"), size_t(m));
  Kokkos::parallel_scan(
      "vesk::box_flood_list", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t v, int64_t& at, bool final) {
        if (outer(v) || !(sdf(v) < 0.0f) || labels(v) != -1) return;
        if (final) candidates(at) = int32_t(v);
        ++at;
      });
  space.fence();
  FlagView changed("vesk::box_flood_changed");
  return floodGrains(space, box, labels, changed, candidates, next);
}

}  // namespace vesk::kernels

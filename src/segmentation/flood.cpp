#include "segmentation/flood.hpp"

#include <utility>

namespace vesk::kernels {

void floodSweep(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& read,
                const IntView& write, const FlagView& changed) {
  Kokkos::parallel_for(
      "vesk::flood", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const int32_t o = g.shift;
        const int64_t p = o == 0 ? (int64_t(z) * g.ny + y) * g.nx + x : flatIndex(g, x + o, y + o, z + o);
        if (sdf(p) >= 0.0f) return;
        if (read(p) != -1) return;
        const int32_t X = wrap(x + o, g.nx), Y = wrap(y + o, g.ny), Z = wrap(z + o, g.nz);
        const bool interior = X > 0 && X < g.nx - 1 && Y > 0 && Y < g.ny - 1 && Z > 0 && Z < g.nz - 1;
        const Block27 blk = interior ? Block27{} : blockAround(g, X, Y, Z);
        const int64_t sy = g.nx, sz = int64_t(g.nx) * g.ny;
        int32_t best = -1;
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              if (dx == 0 && dy == 0 && dz == 0) continue;
              const int32_t l = read(interior ? p + dz * sz + dy * sy + dx : blk.at(dx, dy, dz));
              if (l != -1 && (best == -1 || l < best)) best = l;
            }
        if (best != -1) {
          write(p) = best;
          raiseFlag(changed);
        }
      });
  space.fence();
}

int floodGrains(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, IntView& labels, IntView& labelsN,
                const FlagView& changed) {
  int sweeps = 0;
  for (;;) {
    ++sweeps;
    Kokkos::deep_copy(changed, 0);
    Kokkos::deep_copy(space, labelsN, labels);
    floodSweep(space, g, sdf, labels, labelsN, changed);
    std::swap(labels, labelsN);
    int32_t flag = 0;
    Kokkos::deep_copy(flag, changed);
    if (!flag) return sweeps;
  }
}

}  // namespace vesk::kernels

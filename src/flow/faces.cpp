#include "flow/faces.hpp"

#include "segmentation/markers.hpp"

namespace vesk {
namespace kernels {

void faceInit(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const SdfView& sdf,
              const FieldView& ox, const FieldView& oy, const FieldView& oz, bool opennessGiven,
              const FaceFlagView& fcore, const LongView& fccl, const LongView& fpair) {
  Kokkos::parallel_for(
      "vesk::face_init", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const Block27 blk = blockAround(g, x, y, z);
        const int64_t c = blk.at(0, 0, 0);
        for (int a = 0; a < 3; ++a) {
          const int64_t cn = neighbourAlong(blk, a);
          const int32_t L = flowLab(c), Ln = flowLab(cn);
          const double o = opennessGiven ? (a == 0 ? ox(cn) : a == 1 ? oy(cn) : oz(cn)) : 1.0;
          const bool interface = L != Ln && L > 0 && Ln > 0 && o > 0.0;
          const bool core = interface && sdf(c) > 0.0f && sdf(cn) > 0.0f;
          const int64_t f = 3 * c + a;
          fcore(f) = core ? 1 : 0;
          fccl(f) = core ? f : -1;
          fpair(f) = interface ? pairKey(L, Ln) : -1;
        }
      });
  space.fence();
}

void faceMerge(const ExecSpace& space, const GridGeo& g, const LongView& fccl, const LongView& fpair,
               const FlagView& fchanged) {
  Kokkos::parallel_for(
      "vesk::face_merge", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const Block27 blk = blockAround(g, x, y, z);
        const int64_t c = blk.at(0, 0, 0);
        for (int a = 0; a < 3; ++a) {
          const int64_t f = 3 * c + a;
          if (fccl(f) < 0) continue;
          const int64_t key = fpair(f);
          for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
              for (int dx = -1; dx <= 1; ++dx) {
                const int64_t cg = blk.at(dx, dy, dz);
                for (int b = 0; b < 3; ++b) {
                  const int64_t gf = 3 * cg + b;
                  if (gf == f || fccl(gf) < 0 || fpair(gf) != key || !facesAdjacent(a, dx, dy, dz, b)) continue;
                  const int64_t rf = findRoot(fccl, f), rg = findRoot(fccl, gf);
                  if (rf == rg) continue;
                  const int64_t hi = rf > rg ? rf : rg, lo = rf > rg ? rg : rf;
                  Kokkos::atomic_min(&fccl(hi), lo);
                  raiseFlag(fchanged);
                }
              }
        }
      });
  space.fence();
}

void faceLabelCore(const ExecSpace& space, int64_t F, const LongView& fccl, const LongView& fpair,
                   const LongView& fpar) {
  Kokkos::parallel_for(
      "vesk::face_label", Policy1D(space, 0, F), KOKKOS_LAMBDA(int64_t f) {
        const int64_t r = fccl(f);
        fpar(f) = r >= 0 ? r : (fpair(f) < 0 ? int64_t(-1) : kFacePending);
      });
  space.fence();
}

void filmAttachSweep(const ExecSpace& space, const GridGeo& g, const LongView& fpar, const LongView& fpair,
                     const FaceFlagView& fcore, const FlagView& fchanged) {
  Kokkos::parallel_for(
      "vesk::film_attach", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const Block27 blk = blockAround(g, x, y, z);
        const int64_t c = blk.at(0, 0, 0);
        for (int a = 0; a < 3; ++a) {
          const int64_t f = 3 * c + a;
          const int64_t own = fpar(f);
          if (fcore(f) == 1 || own < 0) continue;
          int64_t t = own;
          const int64_t key = fpair(f);
          for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
              for (int dx = -1; dx <= 1; ++dx) {
                const int64_t cg = blk.at(dx, dy, dz);
                for (int b = 0; b < 3; ++b) {
                  const int64_t gf = 3 * cg + b;
                  const int64_t pg = fpar(gf);
                  // a real patch id: neither -1 nor pending
                  if (uint64_t(pg) <= uint64_t(kFacePending - 1) && pg < t && fpair(gf) == key &&
                      facesAdjacent(a, dx, dy, dz, b))
                    t = pg;
                }
              }
          if (t < own) {
            fpar(f) = t;
            raiseFlag(fchanged);
          }
        }
      });
  space.fence();
}

void leftoverInit(const ExecSpace& space, int64_t F, const LongView& fpar, const LongView& fccl) {
  Kokkos::parallel_for(
      "vesk::leftover_init", Policy1D(space, 0, F),
      KOKKOS_LAMBDA(int64_t f) { fccl(f) = fpar(f) == kFacePending ? f : int64_t(-1); });
  space.fence();
}

void faceLabelLeftover(const ExecSpace& space, int64_t F, const LongView& fccl, const LongView& fpar) {
  Kokkos::parallel_for(
      "vesk::leftover_label", Policy1D(space, 0, F), KOKKOS_LAMBDA(int64_t f) {
        if (fpar(f) == kFacePending) fpar(f) = fccl(f);
      });
  space.fence();
}

}  // namespace kernels

int groupFaces(const ExecSpace& space, const GridGeo& g, const LongView& fccl, const LongView& fpair,
               const FlagView& fchanged) {
  int passes = 0;
  for (;;) {
    ++passes;
    Kokkos::deep_copy(fchanged, 0);
    kernels::faceMerge(space, g, fccl, fpair, fchanged);
    kernels::cclFlatten(space, fccl, 3 * voxelCount(g));
    int32_t flag = 0;
    Kokkos::deep_copy(flag, fchanged);
    if (!flag) return passes;
  }
}

int attachFilms(const ExecSpace& space, const GridGeo& g, const LongView& fpar, const LongView& fpair,
                const FaceFlagView& fcore, const FlagView& fchanged) {
  int sweeps = 0;
  for (;;) {
    ++sweeps;
    Kokkos::deep_copy(fchanged, 0);
    kernels::filmAttachSweep(space, g, fpar, fpair, fcore, fchanged);
    int32_t flag = 0;
    Kokkos::deep_copy(flag, fchanged);
    if (!flag) return sweeps;
  }
}

}  // namespace vesk

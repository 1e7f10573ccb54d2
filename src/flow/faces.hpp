#pragma once
// Interface faces between flow-label regions, grouped into per-patch throats.
// Face f = 3*c + a is the +a face of voxel c (the -a MAC face of its +a neighbour).
#include "grid/grid.hpp"
#include "grid/label_pair.hpp"

namespace vesk {

using FaceFlagView = Kokkos::View<uint8_t*, MemSpace>;
using FieldView = Kokkos::View<const double*, MemSpace>;

// An interface face that has no patch yet. Face pair keys (fpair) are pairKey bit
// patterns, -1 where there is no interface.
constexpr int64_t kFacePending = 0x7FFFFFFFFFFFFFFELL;

// Faces (c, a) and (c + d, b) touch when their centres lie within sqrt(8) half cells.
KOKKOS_INLINE_FUNCTION bool facesAdjacent(int a, int dx, int dy, int dz, int b) {
  const int ex = 2 * dx + (b == 0) - (a == 0);
  const int ey = 2 * dy + (b == 1) - (a == 1);
  const int ez = 2 * dz + (b == 2) - (a == 2);
  return ex * ex + ey * ey + ez * ez <= 8;
}

KOKKOS_INLINE_FUNCTION int64_t neighbourAlong(const Block27& blk, int a) {
  return blk.at(a == 0, a == 1, a == 2);
}

namespace kernels {

void faceInit(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const SdfView& sdf,
              const FieldView& ox, const FieldView& oy, const FieldView& oz, bool opennessGiven,
              const FaceFlagView& fcore, const LongView& fccl, const LongView& fpair);
// Links adjacent faces of the same pair and the same kind (core or film).
void faceMerge(const ExecSpace& space, const GridGeo& g, const LongView& fccl, const LongView& fpair,
               const FaceFlagView& fcore, const FlagView& fchanged);
void faceLabelCore(const ExecSpace& space, int64_t F, const LongView& fccl, const FaceFlagView& fcore,
                   const LongView& fpar);
// Film faces (interface faces touching the solid) are grouped into components with
// the core faces; a film component joins the smallest core root adjacent to any of
// its faces (same pair), or becomes a patch of its own rooted at its smallest face.
void filmAttach(const ExecSpace& space, const GridGeo& g, const LongView& fpar, const LongView& fpair,
                const FaceFlagView& fcore, const LongView& fccl);
void faceLabelFilm(const ExecSpace& space, int64_t F, const LongView& fccl, const FaceFlagView& fcore,
                   const LongView& fpar);

}  // namespace kernels

// Joins adjacent faces of one pair and kind into components (each face ends pointing at
// its component's smallest face index); returns the number of merge passes.
int groupFaces(const ExecSpace& space, const GridGeo& g, const LongView& fccl, const LongView& fpair,
               const FaceFlagView& fcore, const FlagView& fchanged);
}  // namespace vesk

#pragma once
// Interface faces between flow-label regions, grouped into per-patch throats.
// Face f = 3*c + a is the +a face of voxel c (the -a MAC face of its +a neighbour).
#include "grid/grid.hpp"
#include "grid/label_pair.hpp"

namespace vesk {

using FaceFlagView = Kokkos::View<uint8_t*, MemSpace>;
using FieldView = Kokkos::View<const double*, MemSpace>;

// An interface face that has no patch yet.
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

// The pair key of face (x, y, z, a) from the flow labels on its two sides; the
// coordinates may lie one step outside the grid (they wrap). Faces are compared by
// this key rather than by a stored one: 8 bytes a face less.
KOKKOS_INLINE_FUNCTION uint64_t facePairKey(const GridGeo& g, const IntView& flowLab, int32_t x, int32_t y, int32_t z,
                                            int a) {
  return pairKey(flowLab(flatIndex(g, x, y, z)), flowLab(flatIndex(g, x + (a == 0), y + (a == 1), z + (a == 2))));
}

KOKKOS_INLINE_FUNCTION uint64_t facePairKey(const GridGeo& g, const IntView& flowLab, int64_t f) {
  int32_t x, y, z;
  coordsOf(g, f / 3, x, y, z);
  return facePairKey(g, flowLab, x, y, z, int(f % 3));
}

namespace kernels {

void faceInit(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const SdfView& sdf,
              const FieldView& ox, const FieldView& oy, const FieldView& oz, bool opennessGiven,
              const FaceFlagView& fcore, const LongView& fccl);
// Links adjacent faces of the same pair and the same kind (core or film).
void faceMerge(const ExecSpace& space, const GridGeo& g, const LongView& fccl, const IntView& flowLab,
               const FaceFlagView& fcore, const FlagView& fchanged);
void faceLabelCore(const ExecSpace& space, int64_t F, const LongView& fccl, const FaceFlagView& fcore,
                   const LongView& fpar);
// Film faces (interface faces touching the solid) are grouped into components with
// the core faces; a film component joins the smallest core root adjacent to any of
// its faces (same pair), or becomes a patch of its own rooted at its smallest face.
void filmAttach(const ExecSpace& space, const GridGeo& g, const LongView& fpar, const IntView& flowLab,
                const FaceFlagView& fcore, const LongView& fccl);
void faceLabelFilm(const ExecSpace& space, int64_t F, const LongView& fccl, const FaceFlagView& fcore,
                   const LongView& fpar);

}  // namespace kernels

// Joins adjacent faces of one pair and kind into components (each face ends pointing at
// its component's smallest face index); returns the number of merge passes.
int groupFaces(const ExecSpace& space, const GridGeo& g, const LongView& fccl, const IntView& flowLab,
               const FaceFlagView& fcore, const FlagView& fchanged);
}  // namespace vesk

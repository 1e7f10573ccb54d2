#pragma once
// Interface faces between flow-label regions, grouped into per-patch throats.
// Face f = 3*c + a is the +a face of voxel c (the -a MAC face of its +a neighbour).
//
// Only interface faces carry data: they are listed in face order, and a face's place in
// the list is found from its x-row's first place, its voxel's count of earlier interface
// faces in the row (`offset`) and the kinds of the voxel's lower faces. Places are ordered as the faces are, so "smallest
// face" and "smallest place" pick the same face.
#include "grid/grid.hpp"
#include "grid/label_pair.hpp"

namespace vesk {

using FaceFlagView = Kokkos::View<uint8_t*, MemSpace>;
using FieldView = Kokkos::View<const double*, MemSpace>;

// Face kinds: not an interface, film (touches the solid), core.
constexpr uint8_t kNoFace = 0, kFilmFace = 1, kCoreFace = 2;

// A listed face that has no patch yet.
constexpr int64_t kFacePending = 0x7FFFFFFFFFFFFFFELL;

struct FaceList {
  FaceFlagView kind;  // per face (3 a voxel)
  Kokkos::View<uint32_t*, MemSpace> offset;  // per voxel: interface faces of the voxels before it in its x-row
  LongView rowStart;       // per x-row: interface faces of the rows before it
  FaceFlagView placeKind;  // per listed face: its kind
  LongView key;            // per listed face: its pair key (pairKey bits)
  int64_t count = 0;
  int64_t filmCount = 0;
};

// Film faces next to a core face of their pair, listed once each by face index (faceMerge
// finds them): wherever a film component touches a core patch of its pair, some listed
// face of the component touches a face of the patch. `seen` is per listed face and zeroed
// before.
struct FilmMarks {
  LongView seen;
  LongView face;
  Kokkos::View<int64_t, MemSpace> count;
};

// Place in the list of face 3c + a, which must be an interface face; r is c's x-row.
KOKKOS_INLINE_FUNCTION int64_t listPlace(const FaceList& l, int64_t c, int64_t r, int a) {
  return l.rowStart(r) + l.offset(c) + (a > 0 && l.kind(3 * c) != kNoFace) + (a > 1 && l.kind(3 * c + 1) != kNoFace);
}

// Faces (c, a) and (c + d, b) touch when their centres lie within sqrt(8) half cells.
KOKKOS_INLINE_FUNCTION constexpr bool facesAdjacent(int a, int dx, int dy, int dz, int b) {
  const int ex = 2 * dx + (b == 0) - (a == 0);
  const int ey = 2 * dy + (b == 1) - (a == 1);
  const int ez = 2 * dz + (b == 2) - (a == 2);
  return ex * ex + ey * ey + ez * ez <= 8;
}

// The pair key of face (x, y, z, a) from the flow labels on its two sides.
KOKKOS_INLINE_FUNCTION uint64_t facePairKey(const GridGeo& g, const IntView& flowLab, int32_t x, int32_t y, int32_t z,
                                            int a) {
  return pairKey(flowLab(flatIndex(g, x, y, z)), flowLab(flatIndex(g, x + (a == 0), y + (a == 1), z + (a == 2))));
}

namespace kernels {

// Every face's kind, and each x-row's count of interface faces (rowCount: ny * nz).
void faceInit(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const SdfView& sdf,
              const FieldView& ox, const FieldView& oy, const FieldView& oz, bool opennessGiven,
              const FaceFlagView& kind, const LongView& rowCount);
// Links adjacent listed faces of the same pair and the same kind (par: union-find over places),
// and lists film faces next to core faces of their pair in marks (see FilmMarks).
void faceMerge(const ExecSpace& space, const GridGeo& g, const FaceList& list, const LongView& par,
               const FilmMarks& marks);
// fpar(j) = the patch root of a core face, pending for a film face.
void faceLabelCore(const ExecSpace& space, const FaceList& list, const LongView& par, const LongView& fpar);
// Film faces (interface faces touching the solid) are grouped into components with
// the core faces; a film component joins the smallest core root adjacent to any of
// its faces (same pair), or becomes a patch of its own rooted at its smallest face. Only
// the film faces in marks (from faceMerge) are searched: each core patch next to a film
// component is next to one of them.
void filmAttach(const ExecSpace& space, const GridGeo& g, const FaceList& list, const LongView& par,
                const FilmMarks& marks, const LongView& fpar);
void faceLabelFilm(const ExecSpace& space, const FaceList& list, const LongView& par, const LongView& fpar);

}  // namespace kernels

// The interface faces listed (kinds and row counts from faceInit; the counts become the
// rows' first places), with their pair keys.
FaceList listFaces(const ExecSpace& space, const GridGeo& g, const FaceFlagView& kind, const LongView& rowStart,
                   const IntView& flowLab);

// Joins adjacent listed faces of one pair and kind into components (each place ends
// pointing at its component's smallest place) and lists film faces next to core faces of
// their pair in marks (whose `seen` it zeroes), in one merge pass.
void groupFaces(const ExecSpace& space, const GridGeo& g, const FaceList& list, const LongView& par,
                const FilmMarks& marks);
}  // namespace vesk

#include "flow/faces.hpp"

#include <string>

#include "grid/union_find.hpp"

namespace vesk {
namespace kernels {

void faceInit(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const SdfView& sdf,
              const FieldView& ox, const FieldView& oy, const FieldView& oz, bool opennessGiven,
              const FaceFlagView& kind) {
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
          // core and film faces are grouped in one loop, never mixed
          kind(3 * c + a) = core ? kCoreFace : (interface ? kFilmFace : kNoFace);
        }
      });
  space.fence();
}

namespace {

// The faces adjacent to a face of axis a: 18 of the same axis and 12 of each other
// axis among the 81 faces of the 3x3x3 block, as offsets (dx, dy, dz, axis) and,
// for voxels away from the grid faces, as flat face-index offsets.
struct FaceStencil {
  static constexpr int kCount = 42;
  int8_t d[3][kCount][4];
  int64_t off[3][kCount];
  int64_t voxel[3][kCount];  // flat offset of the adjacent face's voxel
};

FaceStencil makeFaceStencil(const GridGeo& g) {
  FaceStencil s{};
  const int64_t sy = g.nx, sz = int64_t(g.nx) * g.ny;
  for (int a = 0; a < 3; ++a) {
    int k = 0;
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          for (int b = 0; b < 3; ++b) {
            if ((dx == 0 && dy == 0 && dz == 0 && b == a) || !facesAdjacent(a, dx, dy, dz, b)) continue;
            s.d[a][k][0] = int8_t(dx);
            s.d[a][k][1] = int8_t(dy);
            s.d[a][k][2] = int8_t(dz);
            s.d[a][k][3] = int8_t(b);
            s.off[a][k] = 3 * (dz * sz + dy * sy + dx) + b - a;
            s.voxel[a][k] = dz * sz + dy * sy + dx;
            ++k;
          }
  }
  return s;
}

KOKKOS_INLINE_FUNCTION bool interiorVoxel(const GridGeo& g, int32_t x, int32_t y, int32_t z) {
  return x > 0 && x < g.nx - 1 && y > 0 && y < g.ny - 1 && z > 0 && z < g.nz - 1;
}

// Voxel of the k-th face adjacent to face (c, a) of voxel (x, y, z); that face is
// 3 * voxel + s.d[a][k][3].
KOKKOS_INLINE_FUNCTION int64_t adjacentVoxel(const FaceStencil& s, const GridGeo& g, bool interior, int32_t x,
                                             int32_t y, int32_t z, int64_t c, int a, int k) {
  if (interior) return c + s.voxel[a][k];
  const int8_t* d = s.d[a][k];
  return flatIndex(g, x + d[0], y + d[1], z + d[2]);
}

}  // namespace

// visit(j, c, a, x, y, z) for every listed face, one x-row of voxels per worker (so the
// coordinates come for free and a voxel's places follow from its base).
template <class Visit>
void forListedFaces(const ExecSpace& space, const GridGeo& g, const FaceList& list, const char* label,
                    const Visit& visit) {
  const FaceFlagView kind = list.kind;
  const LongView base = list.base;
  Kokkos::parallel_for(
      label, Policy1D(space, 0, int64_t(g.ny) * g.nz), KOKKOS_LAMBDA(int64_t r) {
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        for (int32_t x = 0; x < g.nx; ++x) {
          const int64_t c = r * g.nx + x;
          int64_t j = base(c);
          for (int a = 0; a < 3; ++a)
            if (kind(3 * c + a) != kNoFace) visit(j++, c, a, x, y, z);
        }
      });
  space.fence();
}

void faceMerge(const ExecSpace& space, const GridGeo& g, const FaceList& list, const LongView& par) {
  const FaceStencil st = makeFaceStencil(g);
  const FaceList l = list;
  forListedFaces(space, g, list, "vesk::face_merge",
                 KOKKOS_LAMBDA(int64_t j, int64_t c, int a, int32_t x, int32_t y, int32_t z) {
                   const bool interior = interiorVoxel(g, x, y, z);
                   const int64_t f = 3 * c + a;
                   const uint8_t cls = l.kind(f);
                   const int64_t key = l.key(j);
                   for (int k = 0; k < FaceStencil::kCount; ++k) {
                     // Adjacency is symmetric: away from the grid faces each pair is linked from its lower face.
                     if (interior && st.off[a][k] < 0) continue;
                     const int b = st.d[a][k][3];
                     const int64_t v = adjacentVoxel(st, g, interior, x, y, z, c, a, k);
                     if (l.kind(3 * v + b) != cls) continue;  // not an interface face, or the other kind
                     const int64_t q = listPlace(l, v, b);
                     if (par(q) == par(j) || l.key(q) != key) continue;  // joined already, or another pair
                     unite(par, j, q);
                   }
                 });
}

void faceLabelCore(const ExecSpace& space, const FaceList& list, const LongView& par, const LongView& fpar) {
  const FaceFlagView kind = list.kind;
  const LongView face = list.face;
  Kokkos::parallel_for(
      "vesk::face_label", Policy1D(space, 0, list.count),
      KOKKOS_LAMBDA(int64_t j) { fpar(j) = kind(face(j)) == kCoreFace ? par(j) : kFacePending; });
  space.fence();
}

void filmAttach(const ExecSpace& space, const GridGeo& g, const FaceList& list, const LongView& par,
                const LongView& fpar) {
  const FaceStencil st = makeFaceStencil(g);
  const FaceList l = list;
  forListedFaces(space, g, list, "vesk::film_attach",
                 KOKKOS_LAMBDA(int64_t j, int64_t c, int a, int32_t x, int32_t y, int32_t z) {
                   const int64_t f = 3 * c + a;
                   if (l.kind(f) != kFilmFace) return;
                   const bool interior = interiorVoxel(g, x, y, z);
                   const int64_t key = l.key(j);
                   int64_t best = kFacePending;
                   for (int k = 0; k < FaceStencil::kCount; ++k) {
                     const int b = st.d[a][k][3];
                     const int64_t v = adjacentVoxel(st, g, interior, x, y, z, c, a, k);
                     if (l.kind(3 * v + b) != kCoreFace) continue;
                     const int64_t q = listPlace(l, v, b);
                     if (fpar(q) < best && l.key(q) == key) best = fpar(q);
                   }
                   // a film root's own entry is pending until a core root arrives: it collects the minimum
                   const int64_t root = par(j);
                   if (best < fpar(root)) Kokkos::atomic_min(&fpar(root), best);
                 });
}

void faceLabelFilm(const ExecSpace& space, const FaceList& list, const LongView& par, const LongView& fpar) {
  const FaceFlagView kind = list.kind;
  const LongView face = list.face;
  // Members first, reading their root's collected minimum; then the roots themselves.
  Kokkos::parallel_for(
      "vesk::film_label", Policy1D(space, 0, list.count), KOKKOS_LAMBDA(int64_t j) {
        const int64_t root = par(j);
        if (kind(face(j)) != kFilmFace || root == j) return;
        const int64_t m = fpar(root);
        fpar(j) = m != kFacePending ? m : root;
      });
  space.fence();
  Kokkos::parallel_for(
      "vesk::film_label_roots", Policy1D(space, 0, list.count), KOKKOS_LAMBDA(int64_t j) {
        if (par(j) == j && kind(face(j)) == kFilmFace && fpar(j) == kFacePending) fpar(j) = j;
      });
  space.fence();
}

}  // namespace kernels

FaceList listFaces(const ExecSpace& space, const GridGeo& g, const FaceFlagView& kind, const IntView& flowLab) {
  FaceList l;
  l.kind = kind;
  const int64_t n = voxelCount(g);
  l.base = LongView(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("nf::face_base")), size_t(n));
  const LongView base = l.base;
  Kokkos::parallel_scan(
      "nf::face_list_count", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t c, int64_t& pos, bool final) {
        if (final) base(c) = pos;
        pos += (kind(3 * c) != kNoFace) + (kind(3 * c + 1) != kNoFace) + (kind(3 * c + 2) != kNoFace);
      },
      l.count);
  space.fence();
  l.face = LongView(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("nf::face_list")), size_t(l.count));
  l.key = LongView(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("nf::face_keys")), size_t(l.count));
  const LongView face = l.face, key = l.key;
  Kokkos::parallel_for(
      "nf::face_list", Policy1D(space, 0, int64_t(g.ny) * g.nz), KOKKOS_LAMBDA(int64_t r) {
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        for (int32_t x = 0; x < g.nx; ++x) {
          const int64_t c = r * g.nx + x;
          int64_t j = base(c);
          for (int a = 0; a < 3; ++a)
            if (kind(3 * c + a) != kNoFace) {
              face(j) = 3 * c + a;
              key(j++) = int64_t(facePairKey(g, flowLab, x, y, z, a));
            }
        }
      });
  space.fence();
  return l;
}

int groupFaces(const ExecSpace& space, const GridGeo& g, const FaceList& list, const LongView& par) {
  Kokkos::parallel_for(
      "nf::face_parents", Policy1D(space, 0, list.count), KOKKOS_LAMBDA(int64_t j) { par(j) = j; });
  space.fence();
  // Links are never lost (see unite): one merge pass joins every component.
  kernels::faceMerge(space, g, list, par);
  kernels::flattenRoots(space, par, list.count);
  return 1;
}

}  // namespace vesk

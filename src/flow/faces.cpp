#include "flow/faces.hpp"

#include "grid/union_find.hpp"

namespace vesk {
namespace kernels {

void faceInit(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const SdfView& sdf,
              const FieldView& ox, const FieldView& oy, const FieldView& oz, bool opennessGiven,
              const FaceFlagView& fcore, const LongView& fccl) {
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
          fccl(f) = interface ? f : -1;  // core and film faces are grouped in one loop, never mixed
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
  int64_t step[3];           // flat offset of the +b neighbour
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
  s.step[0] = 1;
  s.step[1] = sy;
  s.step[2] = sz;
  return s;
}

KOKKOS_INLINE_FUNCTION bool interiorVoxel(const GridGeo& g, int32_t x, int32_t y, int32_t z) {
  return x > 0 && x < g.nx - 1 && y > 0 && y < g.ny - 1 && z > 0 && z < g.nz - 1;
}

// Index of the k-th face adjacent to face f = 3c + a.
KOKKOS_INLINE_FUNCTION int64_t adjacentFace(const FaceStencil& s, const GridGeo& g, bool interior, int32_t x,
                                            int32_t y, int32_t z, int64_t f, int a, int k) {
  if (interior) return f + s.off[a][k];
  const int8_t* d = s.d[a][k];
  return 3 * flatIndex(g, x + d[0], y + d[1], z + d[2]) + d[3];
}

// Voxels whose adjacent faces and those faces' far voxels all lie inside the grid.
KOKKOS_INLINE_FUNCTION bool innerVoxel(const GridGeo& g, int32_t x, int32_t y, int32_t z) {
  return x > 0 && x < g.nx - 2 && y > 0 && y < g.ny - 2 && z > 0 && z < g.nz - 2;
}

// Pair key of the k-th face adjacent to face (c, a).
KOKKOS_INLINE_FUNCTION uint64_t adjacentPairKey(const FaceStencil& s, const GridGeo& g, const IntView& flowLab,
                                                bool inner, int32_t x, int32_t y, int32_t z, int64_t c, int a, int k) {
  const int8_t* d = s.d[a][k];
  if (!inner) return facePairKey(g, flowLab, x + d[0], y + d[1], z + d[2], d[3]);
  const int64_t v = c + s.voxel[a][k];
  return pairKey(flowLab(v), flowLab(v + s.step[d[3]]));
}

}  // namespace

void faceMerge(const ExecSpace& space, const GridGeo& g, const LongView& fccl, const IntView& flowLab,
               const FaceFlagView& fcore, const FlagView& fchanged) {
  const FaceStencil st = makeFaceStencil(g);
  Kokkos::parallel_for(
      "vesk::face_merge", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const int64_t c = (int64_t(z) * g.ny + y) * g.nx + x;
        const bool interior = interiorVoxel(g, x, y, z), inner = innerVoxel(g, x, y, z);
        bool linked = false;
        for (int a = 0; a < 3; ++a) {
          const int64_t f = 3 * c + a;
          if (fccl(f) < 0) continue;
          const uint64_t key = facePairKey(g, flowLab, x, y, z, a);
          const uint8_t cls = fcore(f);
          for (int k = 0; k < FaceStencil::kCount; ++k) {
            // Adjacency is symmetric: away from the grid faces each pair is linked from its lower face.
            if (interior && st.off[a][k] < 0) continue;
            const int64_t gf = adjacentFace(st, g, interior, x, y, z, f, a, k);
            // cheapest tests first: not an interface face, or the same parent (the usual case once flattened)
            const int64_t pg = fccl(gf);
            if (pg < 0 || pg == fccl(f) || fcore(gf) != cls) continue;
            if (adjacentPairKey(st, g, flowLab, inner, x, y, z, c, a, k) != key) continue;
            linked = unite(fccl, f, gf) || linked;
          }
        }
        if (linked) raiseFlag(fchanged);
      });
  space.fence();
}

void faceLabelCore(const ExecSpace& space, int64_t F, const LongView& fccl, const FaceFlagView& fcore,
                   const LongView& fpar) {
  Kokkos::parallel_for(
      "vesk::face_label", Policy1D(space, 0, F), KOKKOS_LAMBDA(int64_t f) {
        const int64_t r = fccl(f);
        fpar(f) = r < 0 ? int64_t(-1) : (fcore(f) == 1 ? r : kFacePending);
      });
  space.fence();
}

void filmAttach(const ExecSpace& space, const GridGeo& g, const LongView& fpar, const IntView& flowLab,
                const FaceFlagView& fcore, const LongView& fccl) {
  const FaceStencil st = makeFaceStencil(g);
  Kokkos::parallel_for(
      "vesk::film_attach", gridPolicy(space, g), KOKKOS_LAMBDA(int32_t x, int32_t y, int32_t z) {
        const int64_t c = (int64_t(z) * g.ny + y) * g.nx + x;
        const bool interior = interiorVoxel(g, x, y, z), inner = innerVoxel(g, x, y, z);
        for (int a = 0; a < 3; ++a) {
          const int64_t f = 3 * c + a;
          if (fccl(f) < 0 || fcore(f) == 1) continue;  // not a film face
          const uint64_t key = facePairKey(g, flowLab, x, y, z, a);
          int64_t best = kFacePending;
          for (int k = 0; k < FaceStencil::kCount; ++k) {
            const int64_t gf = adjacentFace(st, g, interior, x, y, z, f, a, k);
            if (fcore(gf) != 1 || fpar(gf) >= best) continue;
            if (adjacentPairKey(st, g, flowLab, inner, x, y, z, c, a, k) == key) best = fpar(gf);
          }
          // a film root's own entry is pending until a core root arrives: it collects the minimum
          const int64_t root = fccl(f);
          if (best < fpar(root)) Kokkos::atomic_min(&fpar(root), best);
        }
      });
  space.fence();
}

void faceLabelFilm(const ExecSpace& space, int64_t F, const LongView& fccl, const FaceFlagView& fcore,
                   const LongView& fpar) {
  // Members first, reading their root's collected minimum; then the roots themselves.
  Kokkos::parallel_for(
      "vesk::film_label", Policy1D(space, 0, F), KOKKOS_LAMBDA(int64_t f) {
        const int64_t root = fccl(f);
        if (root < 0 || fcore(f) == 1 || root == f) return;
        const int64_t m = fpar(root);
        fpar(f) = m != kFacePending ? m : root;
      });
  space.fence();
  Kokkos::parallel_for(
      "vesk::film_label_roots", Policy1D(space, 0, F), KOKKOS_LAMBDA(int64_t f) {
        if (fccl(f) == f && fcore(f) == 0 && fpar(f) == kFacePending) fpar(f) = f;
      });
  space.fence();
}

}  // namespace kernels

int groupFaces(const ExecSpace& space, const GridGeo& g, const LongView& fccl, const IntView& flowLab,
               const FaceFlagView& fcore, const FlagView& fchanged) {
  // Links are never lost (see unite): one merge pass joins every component.
  Kokkos::deep_copy(fchanged, 0);
  kernels::faceMerge(space, g, fccl, flowLab, fcore, fchanged);
  kernels::flattenRoots(space, fccl, 3 * voxelCount(g));
  return 1;
}

}  // namespace vesk

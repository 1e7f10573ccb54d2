#include "flow/faces.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "grid/scan.hpp"
#include "grid/staging.hpp"
#include "grid/union_find.hpp"

namespace vesk {
namespace kernels {

void faceInit(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const SdfView& sdf,
              const FieldView& ox, const FieldView& oy, const FieldView& oz, bool opennessGiven,
              const FaceFlagView& kind, const LongView& rowCount) {
  Kokkos::parallel_for(
      "vesk::flow::face_init", Policy1D(space, 0, int64_t(g.ny) * g.nz), KOKKOS_LAMBDA(int64_t r) {
        const ForwardRow fw = forwardRow(g, r);
        int64_t count = 0;
        for (int32_t x = 0; x < g.nx; ++x) {
          const int64_t c = fw.row + x;
          const int32_t L = flowLab(c);
          for (int a = 0; a < 3; ++a) {
            const int64_t cn = fw.along(a, x);
            const int32_t Ln = flowLab(cn);
            const double o = opennessGiven ? (a == 0 ? ox(cn) : a == 1 ? oy(cn) : oz(cn)) : 1.0;
            const bool interface = L != Ln && L > 0 && Ln > 0 && o > 0.0;
            const bool core = interface && sdf(c) > 0.0f && sdf(cn) > 0.0f;
            // core and film faces are grouped in one loop, never mixed
            kind(3 * c + a) = core ? kCoreFace : (interface ? kFilmFace : kNoFace);
            count += interface;
          }
        }
        rowCount(r) = count;
      });
  space.fence();
}

namespace {

// A face's visit of its 42 neighbours is unrolled only if the visit itself is inlined at
// every one of them, which GCC's size limits would otherwise refuse.
#if defined(__GNUC__)
#define VESK_INLINE_VISIT __attribute__((always_inline))
#else
#define VESK_INLINE_VISIT
#endif

// The faces adjacent to a face of axis A: 18 of the same axis and 12 of each other
// axis among the 81 faces of the 3x3x3 block, as offsets (dx, dy, dz, axis). Known at
// compile time, so each visit is unrolled with constant offsets.
struct FaceOffset {
  int dx, dy, dz, b;
};
struct FaceStencil {
  static constexpr int kCount = 42;
  FaceOffset e[kCount];
};

constexpr FaceStencil makeFaceStencil(int a) {
  FaceStencil s{};
  int k = 0;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        for (int b = 0; b < 3; ++b) {
          if ((dx == 0 && dy == 0 && dz == 0 && b == a) || !facesAdjacent(a, dx, dy, dz, b)) continue;
          s.e[k++] = FaceOffset{dx, dy, dz, b};
        }
  return s;
}

template <int A>
constexpr FaceStencil kFaceStencil = makeFaceStencil(A);

// Whether the adjacent face lies after face (c, A) in face order; for voxels away from
// the grid faces (nx, ny >= 3) this is the sign of (dz, dy, dx, b - A) read in turn.
constexpr bool faceAfter(int a, const FaceOffset& o) {
  return o.dz != 0 ? o.dz > 0 : o.dy != 0 ? o.dy > 0 : o.dx != 0 ? o.dx > 0 : o.b > a;
}

// The later adjacent faces of an interior voxel's face of axis A, in the order the merge
// visits them (those adjacent to most of the others first), and for each the bits (over
// stencil entries) of the later faces adjacent to it.
struct LaterOrder {
  int count = 0;
  int entry[FaceStencil::kCount] = {};
  uint64_t adjacent[FaceStencil::kCount] = {};
};

constexpr LaterOrder makeLaterOrder(int a) {
  const FaceStencil s = makeFaceStencil(a);
  LaterOrder o{};
  int cover[FaceStencil::kCount] = {};
  for (int k = 0; k < FaceStencil::kCount; ++k) {
    if (!faceAfter(a, s.e[k])) continue;
    uint64_t bits = 0;
    for (int m = 0; m < FaceStencil::kCount; ++m) {
      const FaceOffset &p = s.e[k], &q = s.e[m];
      if (m != k && faceAfter(a, q) && facesAdjacent(p.b, q.dx - p.dx, q.dy - p.dy, q.dz - p.dz, q.b))
        bits |= uint64_t(1) << m;
    }
    int covered = 0;
    for (uint64_t b = bits; b; b &= b - 1) ++covered;
    int at = o.count++;  // insertion by coverage, then stencil order
    for (; at > 0 && cover[at - 1] < covered; --at) {
      o.entry[at] = o.entry[at - 1];
      o.adjacent[at] = o.adjacent[at - 1];
      cover[at] = cover[at - 1];
    }
    o.entry[at] = k;
    o.adjacent[at] = bits;
    cover[at] = covered;
  }
  return o;
}

template <int A>
constexpr LaterOrder kLaterOrder = makeLaterOrder(A);

KOKKOS_INLINE_FUNCTION bool interiorVoxel(const GridGeo& g, int32_t x, int32_t y, int32_t z) {
  return x > 0 && x < g.nx - 1 && y > 0 && y < g.ny - 1 && z > 0 && z < g.nz - 1;
}

// visit(v, r, b) for every face (v, b) adjacent to face (c, A) of voxel (x, y, z), where
// v is the flat index of the adjacent face's voxel and r its x-row.
//
// With onlyLater, an interior voxel visits only the adjacent faces after its own (a
// symmetric relation is then seen once away from the grid faces; near them every adjacent
// face is visited), and visit returns whether the face it was given relates to (c, A) the
// way a merge links them (same class). The later faces adjacent to such a face are then
// left out: whatever holds between (c, A) and them follows through that face, whose own
// visit (or an earlier one's, in turn) sees them.
template <int A, bool onlyLater, class Visit, size_t... K>
KOKKOS_INLINE_FUNCTION void visitAdjacentImpl(const GridGeo& g, int32_t x, int32_t y, int32_t z, int64_t c,
                                              const Visit& visit, std::index_sequence<K...>) {
  if (interiorVoxel(g, x, y, z)) {
    const int64_t sy = g.nx, sz = int64_t(g.nx) * g.ny, r = int64_t(z) * g.ny + y;
    if constexpr (onlyLater) {
      uint64_t skip = 0;
      auto one = [&](auto p) VESK_INLINE_VISIT {
        constexpr size_t P = decltype(p)::value;
        if constexpr (P < size_t(kLaterOrder<A>.count)) {
          constexpr int k = kLaterOrder<A>.entry[P];
          constexpr FaceOffset o = kFaceStencil<A>.e[k];
          if (!(skip >> k & 1) && visit(c + o.dz * sz + o.dy * sy + o.dx, r + o.dz * g.ny + o.dy, o.b))
            skip |= kLaterOrder<A>.adjacent[P];
        }
      };
      (one(std::integral_constant<size_t, K>{}), ...);
    } else {
      auto one = [&](auto k) VESK_INLINE_VISIT {
        constexpr FaceOffset o = kFaceStencil<A>.e[decltype(k)::value];
        visit(c + o.dz * sz + o.dy * sy + o.dx, r + o.dz * g.ny + o.dy, o.b);
      };
      (one(std::integral_constant<size_t, K>{}), ...);
    }
  } else {
    auto one = [&](auto k) VESK_INLINE_VISIT {
      constexpr FaceOffset o = kFaceStencil<A>.e[decltype(k)::value];
      const int64_t r = int64_t(stepWrap(z, o.dz, g.nz)) * g.ny + stepWrap(y, o.dy, g.ny);
      visit(r * g.nx + stepWrap(x, o.dx, g.nx), r, o.b);
    };
    (one(std::integral_constant<size_t, K>{}), ...);
  }
}

template <bool onlyLater, class Visit>
KOKKOS_INLINE_FUNCTION void visitAdjacentFaces(const GridGeo& g, int32_t x, int32_t y, int32_t z, int64_t c, int a,
                                               const Visit& visit) {
  using Seq = std::make_index_sequence<FaceStencil::kCount>;
  if (a == 0)
    visitAdjacentImpl<0, onlyLater>(g, x, y, z, c, visit, Seq{});
  else if (a == 1)
    visitAdjacentImpl<1, onlyLater>(g, x, y, z, c, visit, Seq{});
  else
    visitAdjacentImpl<2, onlyLater>(g, x, y, z, c, visit, Seq{});
}

}  // namespace

// visit(j, c, a, x, y, z) for every listed face, one x-row per worker: the coordinates
// come for free, places follow in order from the row's first, and a row ends with its
// last listed face.
template <class Visit>
void forListedFaces(const ExecSpace& space, const GridGeo& g, const FaceList& list, const char* label,
                    const Visit& visit) {
  const FaceFlagView kind = list.kind;
  const LongView rowStart = list.rowStart;
  const int64_t rows = int64_t(g.ny) * g.nz, count = list.count;
  Kokkos::parallel_for(
      label, Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        int64_t j = rowStart(r);
        const int64_t end = r + 1 < rows ? rowStart(r + 1) : count;
        if (j == end) return;
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        for (int32_t x = 0; j < end; ++x) {
          const int64_t c = r * g.nx + x;
          for (int a = 0; a < 3; ++a)
            if (kind(3 * c + a) != kNoFace) visit(j++, c, a, x, y, z);
        }
      });
  space.fence();
}

void faceMerge(const ExecSpace& space, const GridGeo& g, const FaceList& list, const LongView& par,
               const FilmMarks& marks) {
  const FaceList l = list;
  forListedFaces(space, g, list, "vesk::flow::face_merge",
                 KOKKOS_LAMBDA(int64_t j, int64_t c, int a, int32_t x, int32_t y, int32_t z) {
                   const uint8_t cls = l.kind(3 * c + a);
                   const int64_t key = l.key(j);
                   visitAdjacentFaces<true>(g, x, y, z, c, a, [&](int64_t v, int64_t rv, int b) VESK_INLINE_VISIT {
                     const uint8_t k = l.kind(3 * v + b);
                     if (k == kNoFace) return false;
                     const int64_t q = listPlace(l, v, rv, b);
                     if (l.key(q) != key) return false;  // another pair
                     if (k != cls) {
                       // a film face next to a core face of its pair: only these need attaching later
                       const int64_t film = cls == kFilmFace ? j : q;
                       if (!marks.seen(film) && !Kokkos::atomic_exchange(&marks.seen(film), int64_t(1)))
                         marks.face(Kokkos::atomic_fetch_add(&marks.count(), int64_t(1))) =
                             cls == kFilmFace ? 3 * c + a : 3 * v + b;
                       return false;
                     }
                     if (par(q) != par(j)) unite(par, j, q);  // unless joined already
                     return true;
                   });
                 });
}

void faceLabelCore(const ExecSpace& space, const FaceList& list, const LongView& par, const LongView& fpar) {
  const FaceFlagView kind = list.placeKind;
  Kokkos::parallel_for(
      "vesk::flow::face_label", Policy1D(space, 0, list.count),
      KOKKOS_LAMBDA(int64_t j) { fpar(j) = kind(j) == kCoreFace ? par(j) : kFacePending; });
  space.fence();
}

void filmAttach(const ExecSpace& space, const GridGeo& g, const FaceList& list, const LongView& par,
                const FilmMarks& marks, const LongView& fpar) {
  const FaceList l = list;
  int64_t n = 0;
  Kokkos::deep_copy(n, marks.count);
  const LongView face = marks.face;
  Kokkos::parallel_for(
      "vesk::flow::film_attach", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        const int64_t f = face(i), c = f / 3;
        const int a = int(f - 3 * c);
        int32_t x, y, z;
        coordsOf(g, c, x, y, z);
        const int64_t r = int64_t(z) * g.ny + y;
        const int64_t j = listPlace(l, c, r, a), key = l.key(j);
        int64_t best = kFacePending;
        visitAdjacentFaces<false>(g, x, y, z, c, a, [&](int64_t v, int64_t rv, int b) VESK_INLINE_VISIT {
          if (l.kind(3 * v + b) != kCoreFace) return;
          const int64_t q = listPlace(l, v, rv, b);
          if (fpar(q) < best && l.key(q) == key) best = fpar(q);
        });
        // a film root's own entry is pending until a core root arrives: it collects the minimum
        const int64_t root = par(j);
        if (best < fpar(root)) Kokkos::atomic_min(&fpar(root), best);
      });
  space.fence();
}

void faceLabelFilm(const ExecSpace& space, const FaceList& list, const LongView& par, const LongView& fpar) {
  const FaceFlagView kind = list.placeKind;
  // Members first, reading their root's collected minimum; then the roots themselves.
  Kokkos::parallel_for(
      "vesk::flow::film_label", Policy1D(space, 0, list.count), KOKKOS_LAMBDA(int64_t j) {
        const int64_t root = par(j);
        if (kind(j) != kFilmFace || root == j) return;
        const int64_t m = fpar(root);
        fpar(j) = m != kFacePending ? m : root;
      });
  space.fence();
  Kokkos::parallel_for(
      "vesk::flow::film_label_roots", Policy1D(space, 0, list.count), KOKKOS_LAMBDA(int64_t j) {
        if (par(j) == j && kind(j) == kFilmFace && fpar(j) == kFacePending) fpar(j) = j;
      });
  space.fence();
}

}  // namespace kernels

FaceList listFaces(const ExecSpace& space, const GridGeo& g, const FaceFlagView& kind, const LongView& rowStart,
                   const IntView& flowLab) {
  FaceList l;
  l.kind = kind;
  l.rowStart = rowStart;
  l.count = kernels::exclusiveScan(space, rowStart, "vesk::flow::face_rows_scan");
  l.offset = freshView<uint32_t>("vesk::flow::face_offset", size_t(voxelCount(g)));
  l.placeKind = freshView<uint8_t>("vesk::flow::face_list", size_t(l.count));
  l.key = freshView<int64_t>("vesk::flow::face_keys", size_t(l.count));
  const auto offset = l.offset;
  const LongView key = l.key;
  const FaceFlagView placeKind = l.placeKind;
  Kokkos::parallel_reduce(
      "vesk::flow::face_list", Policy1D(space, 0, int64_t(g.ny) * g.nz),
      KOKKOS_LAMBDA(int64_t r, int64_t& films) {
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        const int64_t first = rowStart(r);
        int64_t j = first;
        for (int32_t x = 0; x < g.nx; ++x) {
          const int64_t c = r * g.nx + x;
          offset(c) = uint32_t(j - first);  // a row has fewer than 3 * 2^31 faces
          for (int a = 0; a < 3; ++a) {
            const uint8_t k = kind(3 * c + a);
            if (k == kNoFace) continue;
            films += k == kFilmFace;
            placeKind(j) = k;
            key(j++) = int64_t(facePairKey(g, flowLab, x, y, z, a));
          }
        }
      },
      l.filmCount);
  space.fence();
  return l;
}

void groupFaces(const ExecSpace& space, const GridGeo& g, const FaceList& list, const LongView& par,
                const FilmMarks& marks) {
  const LongView seen = marks.seen;
  Kokkos::parallel_for(
      "vesk::flow::face_parents", Policy1D(space, 0, list.count), KOKKOS_LAMBDA(int64_t j) {
        par(j) = j;
        seen(j) = 0;
      });
  Kokkos::deep_copy(marks.count, 0);
  space.fence();
  // Links are never lost (see unite): one merge pass joins every component.
  kernels::faceMerge(space, g, list, par, marks);
  kernels::flattenRoots(space, par, list.count);
}

}  // namespace vesk

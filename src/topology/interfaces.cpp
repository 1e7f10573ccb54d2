#include "topology/interfaces.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "grid/scan.hpp"
#include "grid/staging.hpp"
#include "topology/row_faces.hpp"
#include "topology/wall_geometry.hpp"

namespace vesk {
namespace {

KOKKOS_INLINE_FUNCTION bool higherSaddle(float v, int64_t f, float best, int64_t bestFace) {
  return v > best || (v == best && f < bestFace);
}

// Image class of the face (axis a) from a voxel at global coordinates v (label L, its
// piece shifted by p box lengths) to its +a neighbour (label B, piece shift q), on a
// grid of extents n. Each leg, pore centre to face, is measured in the pore's frame
// (its piece's shift, plus one box length for B when the step crosses the grid's end),
// or, along an axis where the pore repeats, to the face's nearest image. The class is
// what the two legs add beyond the centres' direct difference, in box lengths; from the
// smaller label's side unless `fromLower` is false.
template <class Frame>
KOKKOS_INLINE_FUNCTION int32_t faceImage(const Frame& frame, Float3 origin, Float3 spacing, const int64_t v[3],
                                         const int64_t n[3], int a, int32_t L, int32_t B, const int p[3],
                                         const int q[3], bool fromLower) {
  const double org[3] = {origin.x, origin.y, origin.z}, h[3] = {spacing.x, spacing.y, spacing.z};
  const uint8_t wrapL = L == B ? 0 : frame.wraps(L - 1), wrapB = L == B ? 0 : frame.wraps(B - 1);
  int s[3];
  for (int j = 0; j < 3; ++j) {
    const double box = frame.box[j];
    const double f = org[j] + (double(v[j]) + (j == a ? 0.5 : 0.0)) * h[j];
    const int cross = j == a && v[j] == n[j] - 1 ? 1 : 0;
    const double cl = frame.centre(3 * (L - 1) + j), cb = frame.centre(3 * (B - 1) + j);
    const double legL = (wrapL >> j) & 1 ? minimumImage(f - cl, box) : f + p[j] * box - cl;
    const double legB = (wrapB >> j) & 1 ? minimumImage(cb - f, box) : cb - (f - cross * box + q[j] * box);
    int k = int(imageCount(legL + legB - (cb - cl), box));
    k = fromLower ? k : -k;
    s[j] = k < -2 ? -2 : (k > 2 ? 2 : k);
  }
  return imageCode(s);
}

// The faces of the whole grid (periodic), row by row in face-index order.
struct GridFaces {
  GridGeo g;
  ImageFrame frame;
  Float3 origin, spacing;
  KOKKOS_INLINE_FUNCTION int64_t rows() const { return rowCount(g); }
  // with `all`, the faces inside one label that step across the grid's end as well: the
  // others lie inside one piece (withinPiece)
  template <bool all, class Labels, class Visit>
  KOKKOS_INLINE_FUNCTION void forRow(const Labels& labels, int64_t r, Visit&& visit) const {
    forRowFaces<all>(g, labels, int32_t(r % g.ny), int32_t(r / g.ny), visit);
  }
  KOKKOS_INLINE_FUNCTION int64_t face(int64_t c, int a) const { return 3 * c + a; }
  // a face inside one piece that does not cross the grid's end (a +a neighbour with a
  // smaller index lies across it) cannot join a region to its own image
  KOKKOS_INLINE_FUNCTION bool withinPiece(int64_t c, int, int64_t cn) const {
    return frame.piece(c) == frame.piece(cn) && cn > c;
  }
  KOKKOS_INLINE_FUNCTION int32_t image(int64_t c, int a, int32_t L, int32_t B, int64_t cn, bool fromLower) const {
    int p[3], q[3];
    imageShift(pieceShift(frame.roots, frame.shiftCode, frame.piece(c)), p);
    imageShift(pieceShift(frame.roots, frame.shiftCode, frame.piece(cn)), q);
    int32_t x, y, z;
    coordsOf(g, c, x, y, z);
    const int64_t v[3] = {x, y, z}, n[3] = {g.nx, g.ny, g.nz};
    return faceImage(frame, origin, spacing, v, n, a, L, B, p, q, fromLower);
  }
};

// The faces of a box's owned voxels (see FaceBox), row by row in face-index order.
struct BoxFaces {
  GridGeo g;  // the halo box
  int32_t own[3];
  int64_t lo[3], n[3];
  BoxImageFrame frame;
  Float3 origin, spacing;
  KOKKOS_INLINE_FUNCTION int64_t rows() const { return int64_t(own[1]) * own[2]; }
  template <bool all, class Labels, class Visit>
  KOKKOS_INLINE_FUNCTION void forRow(const Labels& labels, int64_t r, Visit&& visit) const {
    const int64_t y = 1 + r % own[1], z = 1 + r / own[1];
    const int64_t row = (z * g.ny + y) * g.nx, sy = g.nx, sz = int64_t(g.nx) * g.ny;
    for (int64_t c = row + 1; c <= row + own[0]; ++c) {
      const int32_t L = labels(c);
      const int64_t nb[3] = {c + 1, c + sy, c + sz};
      for (int a = 0; a < 3; ++a) {
        const int32_t B = labels(nb[a]);
        if (all || L != B) visit(c, a, L, B, nb[a]);
      }
    }
  }
  KOKKOS_INLINE_FUNCTION void global(int64_t c, int64_t v[3]) const {
    int32_t x, y, z;
    coordsOf(g, c, x, y, z);
    v[0] = lo[0] + x - 1;
    v[1] = lo[1] + y - 1;
    v[2] = lo[2] + z - 1;
  }
  KOKKOS_INLINE_FUNCTION int64_t face(int64_t c, int a) const {
    int64_t v[3];
    global(c, v);
    return 3 * ((v[2] * n[1] + v[1]) * n[0] + v[0]) + a;
  }
  KOKKOS_INLINE_FUNCTION bool withinPiece(int64_t c, int a, int64_t cn) const {
    if (frame.piece(c) != frame.piece(cn)) return false;
    int64_t v[3];
    global(c, v);
    return v[a] != n[a] - 1;
  }
  KOKKOS_INLINE_FUNCTION int32_t image(int64_t c, int a, int32_t L, int32_t B, int64_t cn, bool fromLower) const {
    const int64_t pieces = int64_t(frame.roots.extent(0));
    int p[3], q[3];
    imageShift(sortedLookup(frame.roots, frame.shiftCode, pieces, frame.piece(c), kNoShift), p);
    imageShift(sortedLookup(frame.roots, frame.shiftCode, pieces, frame.piece(cn), kNoShift), q);
    int64_t v[3];
    global(c, v);
    return faceImage(frame, origin, spacing, v, n, a, L, B, p, q, fromLower);
  }
};

// The face groups of one row of `faces` (GridFaces or BoxFaces). A row meets few pairs
// at a time: a small table gathers them, the oldest entry leaving when a new pair finds
// it full. The groups a row emits depend only on the row, so counting and filling agree.
// Without `geometry` only the grouping runs (for counting; the SDF is not read).
// Image classes, when asked for, are part of the grouping (counting computes them too).
// With images only faces between two pore regions count (the pass gives throats), and
// faces inside one pore region that join it to its own periodic image form the pair
// (l, l) of that image (its sign chosen so the first non-zero shift is positive: the
// same conduit seen from either end).
template <bool geometry, bool images, class Faces, class Labels, class Emit>
KOKKOS_INLINE_FUNCTION void rowGroups(const Faces& faces, const Labels& labels, const SdfView& sdf, int64_t r,
                                      Emit&& emit) {
  constexpr int kSlots = 8;
  FaceGroup slot[kSlots];
  const double h[3] = {double(faces.spacing.x), double(faces.spacing.y), double(faces.spacing.z)};
  int used = 0, next = 0;
  faces.template forRow<images>(labels, r, [&](int64_t c, int a, int32_t L, int32_t B, int64_t cn) {
    // The image pass gives throats only: its contacts and walls would repeat the record's.
    if (images && (L <= 0 || B <= 0)) return;
    // Inside one region only faces between two pieces, or across the box, can join it to
    // its own image.
    if (L == B && (!images || L <= 0 || faces.withinPiece(c, a, cn))) return;
    const uint64_t key = pairKey(L, B);
    int32_t image = images && L > 0 && B > 0 ? faces.image(c, a, L, B, cn, L <= B) : 0;
    int orientation = L < B ? 1 : -1;  // the face normal +a runs from c's label to cn's
    if (L == B) {
      orientation = 1;
      if (image == kNoShift) return;
      int sh[3];
      imageShift(image, sh);
      const int first = sh[0] != 0 ? sh[0] : (sh[1] != 0 ? sh[1] : sh[2]);
      if (first < 0) {
        for (int j = 0; j < 3; ++j) sh[j] = -sh[j];
        image = imageCode(sh);
        orientation = -1;
      }
    }
    int s = 0;
    while (s < used && (slot[s].key != key || slot[s].image != image)) ++s;
    if (s == used) {
      if (used < kSlots) {
        ++used;
      } else {
        s = next;
        next = (next + 1) % kSlots;
        emit(slot[s]);
      }
      slot[s] = FaceGroup{key, image, {0, 0, 0}, -1.0f, -1, {0, 0, 0}, {0, 0, 0}};
    }
    FaceGroup& q = slot[s];
    ++q.faces[a];
    if (geometry && L > 0 && B > 0) {
      const float u = sdf(c), w = sdf(cn);
      const float v = u < w ? u : w;
      const int64_t f = faces.face(c, a);
      if (higherSaddle(v, f, q.saddle, q.face)) {
        q.saddle = v;
        q.face = f;
      }
      q.oriented[a] += orientation;
      addWettedPerimeter(faces.g, sdf, c, cn, a, h, q.wetted);
    } else if (geometry && ((L > 0 && sdf(cn) <= 0.0f) || (B > 0 && sdf(c) <= 0.0f))) {
      addWallArea(faces.g, sdf, c, cn, a, h, q.wetted);
    }
  });
  for (int s = 0; s < used; ++s) emit(slot[s]);
}

// Face groups of every row: counted, offsets scanned, then filled.
// `afterRow(r)` runs in the filling kernel once row r's groups are out (the voxel counts, fused).
template <class Faces, class AfterRow>
Kokkos::View<FaceGroup*, MemSpace> groupsOf(const ExecSpace& space, const Faces& faces, const LabelView& labels,
                                            const SdfView& sdf, bool images, const AfterRow& afterRow) {
  const int64_t rows = faces.rows();
  LongView rowOffset(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::interfaces::face_groups_offset"), size_t(rows));
  Kokkos::parallel_for(
      "vesk::interfaces::face_groups_count", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        int64_t c = 0;
        if (images)
          rowGroups<false, true>(faces, labels, sdf, r, [&](const FaceGroup&) { ++c; });
        else
          rowGroups<false, false>(faces, labels, sdf, r, [&](const FaceGroup&) { ++c; });
        rowOffset(r) = c;
      });
  space.fence();
  const int64_t total = kernels::exclusiveScan(space, rowOffset, "vesk::interfaces::face_groups_scan");
  // every slot is written: each row fills exactly the slice it counted
  Kokkos::View<FaceGroup*, MemSpace> groups(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::interfaces::face_groups"),
                                            size_t(total));
  Kokkos::parallel_for(
      "vesk::interfaces::face_groups", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        int64_t s = rowOffset(r);
        const int64_t end = r + 1 < rows ? rowOffset(r + 1) : total;
        auto put = [&](const FaceGroup& q) {
          if (s < end) groups(s++) = q;
        };
        if (images)
          rowGroups<true, true>(faces, labels, sdf, r, put);
        else
          rowGroups<true, false>(faces, labels, sdf, r, put);
        afterRow(r);
      });
  space.fence();
  return groups;
}

}  // namespace

namespace {

// Adds a group or a row (Q: FaceGroup or InterfaceRow) of the same pair and image to `row`.
template <class Q>
void addInto(InterfaceRow& row, const Q& q, float saddle, int64_t face) {
  for (int a = 0; a < 3; ++a) row.faces[a] += q.faces[a];
  for (int a = 0; a < 3; ++a) row.oriented[a] += q.oriented[a];
  for (int a = 0; a < 3; ++a) row.wetted[a] += q.wetted[a];
  if (face >= 0 && (row.bestFace < 0 || higherSaddle(saddle, face, row.best, row.bestFace))) {
    row.best = saddle;
    row.bestFace = face;
  }
}

bool rowOrder(const InterfaceRow& l, const InterfaceRow& r) {
  return l.key != r.key ? l.key < r.key : l.image < r.image;
}

// One row per (pair, image) from the row groups, sorted. Groups are bucketed by the
// pair's larger label (a counting sort over [lowest, highest]; the smaller one is often
// the same solid grain) and combined bucket by bucket against the bucket's few distinct
// rows: far cheaper than sorting all groups, which are many (a row meets a few dozen
// pairs). Sums and the saddle maximum with its face tie rule do not depend on the order
// groups are combined in.
template <class Groups>
std::vector<InterfaceRow> combineGroups(const Groups& host, int64_t lowest, int64_t highest) {
  const size_t k = host.extent(0);
  const int64_t buckets = highest - lowest + 1;
  auto bucketOf = [&](const FaceGroup& q) {
    const int64_t b = int64_t(pairOfKey(q.key).b) - lowest;
    return size_t(b < 0 ? 0 : (b >= buckets ? buckets - 1 : b));  // labels were checked; stay in range regardless
  };
  std::vector<size_t> start(size_t(buckets) + 1, 0);
  for (size_t i = 0; i < k; ++i) ++start[bucketOf(host(i)) + 1];
  for (size_t b = 0; b < size_t(buckets); ++b) start[b + 1] += start[b];
  std::vector<size_t> order(k), cursor(start.begin(), start.end() - 1);
  for (size_t i = 0; i < k; ++i) order[cursor[bucketOf(host(i))]++] = i;

  // Buckets are independent: the host workers take them in turn.
  std::vector<std::vector<InterfaceRow>> perBucket(static_cast<size_t>(buckets));
  Kokkos::parallel_for(
      "vesk::interfaces::face_groups_combine",
      Kokkos::RangePolicy<Kokkos::DefaultHostExecutionSpace, Kokkos::IndexType<int64_t>>(0, buckets),
      [&](int64_t b) {
        std::vector<InterfaceRow>& rows = perBucket[size_t(b)];
        for (size_t o = start[size_t(b)]; o < start[size_t(b) + 1]; ++o) {
          const FaceGroup& q = host(order[o]);
          size_t r = 0;
          while (r < rows.size() && (rows[r].key != q.key || rows[r].image != q.image)) ++r;
          if (r == rows.size()) rows.push_back(InterfaceRow{q.key, q.image});
          addInto(rows[r], q, q.saddle, q.face);
        }
      });
  Kokkos::DefaultHostExecutionSpace().fence();
  std::vector<InterfaceRow> rows;
  for (const auto& bucket : perBucket) rows.insert(rows.end(), bucket.begin(), bucket.end());
  std::sort(rows.begin(), rows.end(), rowOrder);
  return rows;
}

// The groups' range of larger labels, for combineGroups' buckets.
template <class Groups>
void largerLabelRange(const Groups& host, int64_t& lowest, int64_t& highest) {
  lowest = 0;
  highest = 0;
  for (size_t i = 0; i < host.extent(0); ++i) {
    const int64_t b = pairOfKey(host(i).key).b;
    lowest = std::min(lowest, b);
    highest = std::max(highest, b);
  }
}

// The record from combined rows, each row read as rows[k] (a stored row or one made from columns).
template <class Rows>
InterfaceRecord recordOfRows(const Rows& rows, const GridGeo& g, Float3 origin, Float3 spacing, int32_t basins,
                             bool images) {
  InterfaceRecord out;
  const double areaOf[3] = {double(spacing.y) * double(spacing.z), double(spacing.x) * double(spacing.z),
                            double(spacing.x) * double(spacing.y)};
  const double org[3] = {double(origin.x), double(origin.y), double(origin.z)};
  const double h[3] = {double(spacing.x), double(spacing.y), double(spacing.z)};
  out.poreWall.assign(3 * size_t(basins), 0);
  // Counted first and reserved exactly: grown by doubling, the record's vectors held up to twice their
  // size and then a trimmed copy at hand-over, which made a big chunked run's driver peak.
  size_t throats = 0, contacts = 0;
  for (size_t k = 0; k < rows.size(); ++k) (pairOfKey(rows[k].key).a <= 0 ? contacts : throats) += 1;
  if (!images) out.contacts.reserve(contacts);
  out.throats.reserve(throats);
  out.faces.reserve(throats);
  out.area.reserve(throats);
  out.radius.reserve(throats);
  out.saddleFace.reserve(throats);
  out.centre.reserve(3 * throats);
  out.normalArea.reserve(3 * throats);
  out.wettedUnits.reserve(3 * throats);
  if (images) out.shift.reserve(3 * throats);
  if (!images) out.axisFaces.reserve(3 * throats);
  if (!images) out.oriented.reserve(3 * throats);
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& r = rows[k];
    const LabelPair pair = pairOfKey(r.key);
    if (pair.a <= 0) {
      if (images) continue;
      out.contacts.push_back(pair);
      if (pair.b > 0 && pair.b <= basins)
        for (int a = 0; a < 3; ++a) out.poreWall[3 * size_t(pair.b - 1) + size_t(a)] += r.wetted[a];
      continue;
    }
    if (images) {
      int sh[3];
      imageShift(r.image, sh);
      out.shift.insert(out.shift.end(), sh, sh + 3);
    }
    out.throats.push_back(pair);
    out.faces.push_back(r.faces[0] + r.faces[1] + r.faces[2]);
    out.area.push_back(double(r.faces[0]) * areaOf[0] + double(r.faces[1]) * areaOf[1] +
                       double(r.faces[2]) * areaOf[2]);
    for (int a = 0; a < 3; ++a) out.normalArea.push_back(double(r.oriented[a]) * areaOf[a]);
    out.wettedUnits.insert(out.wettedUnits.end(), r.wetted, r.wetted + 3);
    if (!images) {
      out.axisFaces.insert(out.axisFaces.end(), r.faces, r.faces + 3);
      out.oriented.insert(out.oriented.end(), r.oriented, r.oriented + 3);
    }
    out.radius.push_back(r.best);
    out.saddleFace.push_back(r.bestFace);
    int32_t c[3];
    const int a = int(r.bestFace % 3);
    coordsOf(g, r.bestFace / 3, c[0], c[1], c[2]);
    for (int j = 0; j < 3; ++j) out.centre.push_back(org[j] + (double(c[j]) + (j == a ? 0.5 : 0.0)) * h[j]);
  }
  return out;
}

}  // namespace

InterfaceRow RowColumns::operator[](size_t k) const {
  InterfaceRow r;
  r.key = pairKey(pairs[2 * k], pairs[2 * k + 1]);
  r.image = image[k];
  if (faces != nullptr)
    for (int a = 0; a < 3; ++a) {
      r.faces[a] = faces[3 * k + size_t(a)];
      r.oriented[a] = oriented[3 * k + size_t(a)];
      r.wetted[a] = wetted[3 * k + size_t(a)];
    }
  r.best = saddle[k];
  r.bestFace = face[k];
  return r;
}

bool rowsCombined(const RowColumns& rows) {
  for (size_t k = 1; k < rows.size(); ++k)
    if (!rowOrder(rows[k - 1], rows[k])) return false;  // out of order, or a pair and class twice
  return true;
}

InterfaceRecord interfaceRecordOfRows(const std::vector<InterfaceRow>& rows, const GridGeo& g, Float3 origin,
                                      Float3 spacing, int32_t basins, bool images) {
  return recordOfRows(rows, g, origin, spacing, basins, images);
}

InterfaceRecord interfaceRecordOfRows(const RowColumns& rows, const GridGeo& g, Float3 origin, Float3 spacing,
                                      int32_t basins, bool images) {
  return recordOfRows(rows, g, origin, spacing, basins, images);
}

namespace {

void resizeTable(RowTable& t, size_t n, bool light) {
  t.pairs.resize(n);
  t.image.resize(n);
  t.saddle.resize(n);
  t.face.resize(n);
  if (light) return;
  t.faces.resize(3 * n);
  t.oriented.resize(3 * n);
  t.wetted.resize(3 * n);
}

void putRow(RowTable& t, size_t g, const InterfaceRow& r) {
  t.pairs[g] = pairOfKey(r.key);
  t.image[g] = r.image;
  t.saddle[g] = r.best;
  t.face[g] = r.bestFace;
  if (t.faces.empty()) return;
  for (size_t a = 0; a < 3; ++a) {
    t.faces[3 * g + a] = r.faces[a];
    t.oriented[3 * g + a] = r.oriented[a];
    t.wetted[3 * g + a] = r.wetted[a];
  }
}

}  // namespace

RowTable combineRowColumns(const RowColumns& rows) {
  const size_t n = rows.size();
  std::vector<uint64_t> key(n);
  for (size_t k = 0; k < n; ++k) key[k] = pairKey(rows.pairs[2 * k], rows.pairs[2 * k + 1]);
  const auto before = [&](size_t a, size_t b) {  // rowOrder on the columns
    return key[a] != key[b] ? key[a] < key[b] : rows.image[a] < rows.image[b];
  };
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::sort(order.begin(), order.end(), before);
  const auto same = [&](size_t i) { return i > 0 && !before(order[i - 1], order[i]); };
  size_t groups = 0;
  for (size_t i = 0; i < n; ++i) groups += same(i) ? 0 : 1;
  RowTable out;
  resizeTable(out, groups, rows.faces == nullptr);
  InterfaceRow acc;
  size_t g = 0;
  for (size_t i = 0; i < n; ++i) {
    const InterfaceRow r = rows[order[i]];
    if (!same(i)) {
      if (i > 0) putRow(out, g++, acc);
      acc = r;
    } else {
      addInto(acc, r, r.best, r.bestFace);
    }
  }
  if (n > 0) putRow(out, g, acc);
  return out;
}

RowTable relabelledRows(const RowColumns& rows, const std::vector<int32_t>& table) {
  const int64_t labels = int64_t(table.size()) - 1;
  const auto map = [&](int32_t l) {
    if (l <= 0) return l;
    if (int64_t(l) > labels) throw std::runtime_error("pairs hold a region label beyond the table");
    return table[size_t(l)];
  };
  RowTable out;
  const bool light = rows.faces == nullptr;
  size_t kept = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows.image[k] != 0) throw std::runtime_error("rows with periodic image classes are not relabelled");
    kept += map(rows.pairs[2 * k]) != map(rows.pairs[2 * k + 1]) ? 1 : 0;
  }
  resizeTable(out, kept, light);
  size_t g = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    InterfaceRow r = rows[k];
    const int32_t a = map(rows.pairs[2 * k]), b = map(rows.pairs[2 * k + 1]);
    if (a == b) continue;  // both sides in one region: no interface of the new labels
    r.key = pairKey(a, b);
    if (a > b)  // the pair's order turns: faces counted from its new smaller label
      for (int j = 0; j < 3; ++j) r.oriented[j] = -r.oriented[j];
    putRow(out, g++, r);
  }
  return out;
}

RowTable rowTableOf(const std::vector<InterfaceRow>& rows) {
  RowTable out;
  resizeTable(out, rows.size(), false);
  for (size_t k = 0; k < rows.size(); ++k) putRow(out, k, rows[k]);
  return out;
}

RowColumns columnsOf(const RowTable& table) {
  RowColumns c;
  c.n = table.image.size();
  c.pairs = reinterpret_cast<const int32_t*>(table.pairs.data());  // LabelPair is two packed int32
  c.image = table.image.data();
  const bool light = table.faces.empty() && !table.image.empty();
  c.faces = light ? nullptr : table.faces.data();
  c.oriented = light ? nullptr : table.oriented.data();
  c.wetted = light ? nullptr : table.wetted.data();
  c.saddle = table.saddle.data();
  c.face = table.face.data();
  return c;
}

InterfaceRecord labelInterfaces(const ExecSpace& space, const LabelView& labels, const SdfView& sdf, const GridGeo& g,
                                Float3 origin, Float3 spacing, int32_t basins, int32_t grains,
                                const ImageFrame* frameIn) {
  const bool images = frameIn != nullptr;
  const GridFaces faces{g, frameIn ? *frameIn : ImageFrame{}, origin, spacing};
  LongView poreVoxels("vesk::interfaces::pore_voxels", size_t(basins));
  LongView grainVoxels("vesk::interfaces::grain_voxels", size_t(grains));
  // Voxel counts, one atomic per run of equal labels (the image pass gives throats only).
  auto count = KOKKOS_LAMBDA(int64_t r) {
    if (images) return;
    const int64_t row = r * g.nx;
    int64_t x = 0;
    while (x < g.nx) {
      const int32_t l = labels(row + x);
      int64_t e = x + 1;
      while (e < g.nx && labels(row + e) == l) ++e;
      if (l > 0 && l <= basins) Kokkos::atomic_add(&poreVoxels(l - 1), e - x);
      if (l < 0 && -int64_t(l) <= grains) Kokkos::atomic_add(&grainVoxels(-l - 1), e - x);
      x = e;
    }
  };
  Kokkos::View<FaceGroup*, MemSpace> groups = groupsOf(space, faces, labels, sdf, images, count);
  // Sums and the saddle maximum (with its face tie rule) do not depend on the
  // order groups are combined in, so the record is the same for any worker count.
  const auto host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), groups);
  groups = Kokkos::View<FaceGroup*, MemSpace>();
  InterfaceRecord out = interfaceRecordOfRows(combineGroups(host, -int64_t(grains), basins), g, origin, spacing,
                                              basins, images);
  out.poreVoxels = toHost(poreVoxels);
  out.grainVoxels = toHost(grainVoxels);
  return out;
}

std::vector<InterfaceRow> boxInterfaceRows(const ExecSpace& space, const LabelView& labels, const SdfView& sdf,
                                           const FaceBox& box, const BoxImageFrame* frame, Float3 origin,
                                           Float3 spacing) {
  const ProfilingRegion region("vesk::box::interfaces");
  const bool images = frame != nullptr;
  const BoxFaces faces{box.halo,
                       {box.own[0], box.own[1], box.own[2]},
                       {box.lo[0], box.lo[1], box.lo[2]},
                       {box.global[0], box.global[1], box.global[2]},
                       frame ? *frame : BoxImageFrame{},
                       origin,
                       spacing};
  Kokkos::View<FaceGroup*, MemSpace> groups = groupsOf(space, faces, labels, sdf, images, [](int64_t) {});
  const auto host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), groups);
  groups = Kokkos::View<FaceGroup*, MemSpace>();
  int64_t lowest = 0, highest = 0;
  largerLabelRange(host, lowest, highest);
  return combineGroups(host, lowest, highest);
}

}  // namespace vesk

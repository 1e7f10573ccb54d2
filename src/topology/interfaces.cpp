#include "topology/interfaces.hpp"

#include <algorithm>
#include <cmath>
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

// Image class of the face (3c + a) from voxel c (label L) to its +a neighbour cn
// (label B). Each leg, pore centre to face, is measured in the pore's frame (its
// piece's shift, plus one box length for B when the step crosses the face), or, along
// an axis where the pore repeats, to the face's nearest image. The class is what the
// two legs add beyond the centres' direct difference, in box lengths; from the
// smaller label's side unless `fromLower` is false.
KOKKOS_INLINE_FUNCTION int32_t faceImage(const GridGeo& g, const ImageFrame& frame, Float3 origin, Float3 spacing,
                                         int64_t c, int a, int32_t L, int32_t B, int64_t cn, bool fromLower) {
  int p[3], q[3];
  imageShift(pieceShift(frame.roots, frame.shiftCode, frame.piece(c)), p);
  imageShift(pieceShift(frame.roots, frame.shiftCode, frame.piece(cn)), q);
  int32_t v[3];
  coordsOf(g, c, v[0], v[1], v[2]);
  const int32_t n[3] = {g.nx, g.ny, g.nz};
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

// The face groups of one x-row. A row meets few pairs at a time: a small table
// gathers them, the oldest entry leaving when a new pair finds it full. The
// groups a row emits depend only on the row, so counting and filling agree.
// Without `geometry` only the grouping runs (for counting; the SDF is not read).
// Image classes, when asked for, are part of the grouping (counting computes them too).
// With images only faces between two pore regions count (the pass gives throats), and
// faces inside one pore region that join it to its own periodic image form the pair
// (l, l) of that image (its sign chosen so the first non-zero shift is positive: the
// same conduit seen from either end).
template <bool geometry, bool images, class Labels, class Emit>
KOKKOS_INLINE_FUNCTION void rowGroups(const GridGeo& g, const Labels& labels, const SdfView& sdf,
                                      const ImageFrame& frame, Float3 origin, Float3 spacing, int32_t y, int32_t z,
                                      Emit&& emit) {
  constexpr int kSlots = 8;
  FaceGroup slot[kSlots];
  const double h[3] = {double(spacing.x), double(spacing.y), double(spacing.z)};
  int used = 0, next = 0;
  forRowFaces<images>(g, labels, y, z, [&](int64_t c, int a, int32_t L, int32_t B, int64_t cn) {
    // The image pass gives throats only: its contacts and walls would repeat the record's.
    if (images && (L <= 0 || B <= 0)) return;
    // Inside one region only faces between two pieces, or across the box, can join it to
    // its own image (a +a neighbour with a smaller index lies across the box).
    if (L == B && (!images || L <= 0 || (frame.piece(c) == frame.piece(cn) && cn > c))) return;
    const uint64_t key = pairKey(L, B);
    int32_t image = images && L > 0 && B > 0 ? faceImage(g, frame, origin, spacing, c, a, L, B, cn, L <= B) : 0;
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
      const int64_t f = 3 * c + a;
      if (higherSaddle(v, f, q.saddle, q.face)) {
        q.saddle = v;
        q.face = f;
      }
      q.oriented[a] += orientation;
      addWettedPerimeter(g, sdf, c, cn, a, h, q.wetted);
    } else if (geometry && ((L > 0 && sdf(cn) <= 0.0f) || (B > 0 && sdf(c) <= 0.0f))) {
      addWallArea(g, sdf, c, cn, a, h, q.wetted);
    }
  });
  for (int s = 0; s < used; ++s) emit(slot[s]);
}

}  // namespace

namespace kernels {

int64_t faceGroupOffsets(const ExecSpace& space, const GridGeo& g,
                         const Kokkos::View<const int32_t*, MemSpace>& labels, const SdfView& sdf,
                         const ImageFrame& frame, Float3 origin, Float3 spacing, const LongView& rowOffset) {
  const bool images = frame.piece.extent(0) > 0;
  Kokkos::parallel_for(
      "vesk::face_groups_count", Policy1D(space, 0, rowCount(g)), KOKKOS_LAMBDA(int64_t r) {
        int64_t c = 0;
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        if (images)
          rowGroups<false, true>(g, labels, sdf, frame, origin, spacing, y, z, [&](const FaceGroup&) { ++c; });
        else
          rowGroups<false, false>(g, labels, sdf, frame, origin, spacing, y, z, [&](const FaceGroup&) { ++c; });
        rowOffset(r) = c;
      });
  space.fence();
  return exclusiveScan(space, rowOffset, "vesk::face_groups_scan");
}

void faceGroups(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const int32_t*, MemSpace>& labels,
                const SdfView& sdf, const LongView& rowOffset, const Kokkos::View<FaceGroup*, MemSpace>& groups,
                const LongView& poreVoxels, const LongView& grainVoxels, const ImageFrame& frame, Float3 origin,
                Float3 spacing) {
  const bool images = frame.piece.extent(0) > 0;
  const int64_t rows = rowCount(g);
  const int64_t total = int64_t(groups.extent(0));
  const int32_t basins = int32_t(poreVoxels.extent(0)), grains = int32_t(grainVoxels.extent(0));
  Kokkos::parallel_for(
      "vesk::face_groups", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        int64_t s = rowOffset(r);
        const int64_t end = r + 1 < rows ? rowOffset(r + 1) : total;
        auto put = [&](const FaceGroup& q) {
          if (s < end) groups(s++) = q;
        };
        if (images)
          rowGroups<true, true>(g, labels, sdf, frame, origin, spacing, y, z, put);
        else
          rowGroups<true, false>(g, labels, sdf, frame, origin, spacing, y, z, put);
        // Voxel counts, one atomic per run of equal labels (the image pass gives throats only).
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
      });
  space.fence();
}

}  // namespace kernels

namespace {

struct GroupRow {
  uint64_t key;
  int32_t image;
  int64_t faces[3];
  float best;
  int64_t bestFace;
  int64_t oriented[3];
  int64_t wetted[3];
};

// One row per (pair, image) from the row groups, sorted. Groups are bucketed by the
// pair's larger label (a counting sort; the smaller one is often the same solid
// grain) and combined bucket by bucket against the bucket's few distinct rows: far
// cheaper than sorting all groups, which are many (a row meets a few dozen pairs).
// Sums and the saddle maximum with its face tie rule do not depend on the order
// groups are combined in.
template <class Groups>
std::vector<GroupRow> combineGroups(const Groups& host, int32_t basins, int32_t grains) {
  const size_t k = host.extent(0);
  const int64_t buckets = int64_t(basins) + grains + 1;
  auto bucketOf = [&](const FaceGroup& q) {
    const int64_t b = int64_t(pairOfKey(q.key).b) + grains;
    return size_t(b < 0 ? 0 : (b >= buckets ? buckets - 1 : b));  // labels were checked; stay in range regardless
  };
  std::vector<size_t> start(size_t(buckets) + 1, 0);
  for (size_t i = 0; i < k; ++i) ++start[bucketOf(host(i)) + 1];
  for (size_t b = 0; b < size_t(buckets); ++b) start[b + 1] += start[b];
  std::vector<size_t> order(k), cursor(start.begin(), start.end() - 1);
  for (size_t i = 0; i < k; ++i) order[cursor[bucketOf(host(i))]++] = i;

  // Buckets are independent: the host workers take them in turn.
  std::vector<std::vector<GroupRow>> perBucket(static_cast<size_t>(buckets));
  Kokkos::parallel_for(
      "vesk::face_groups_combine",
      Kokkos::RangePolicy<Kokkos::DefaultHostExecutionSpace, Kokkos::IndexType<int64_t>>(0, buckets),
      [&](int64_t b) {
        std::vector<GroupRow>& rows = perBucket[size_t(b)];
        for (size_t o = start[size_t(b)]; o < start[size_t(b) + 1]; ++o) {
          const FaceGroup& q = host(order[o]);
          size_t r = 0;
          while (r < rows.size() && (rows[r].key != q.key || rows[r].image != q.image)) ++r;
          if (r == rows.size()) rows.push_back(GroupRow{q.key, q.image, {0, 0, 0}, -1.0f, -1, {0, 0, 0}, {0, 0, 0}});
          GroupRow& row = rows[r];
          for (int a = 0; a < 3; ++a) row.faces[a] += q.faces[a];
          for (int a = 0; a < 3; ++a) row.oriented[a] += q.oriented[a];
          for (int a = 0; a < 3; ++a) row.wetted[a] += q.wetted[a];
          if (q.face >= 0 && (row.bestFace < 0 || higherSaddle(q.saddle, q.face, row.best, row.bestFace))) {
            row.best = q.saddle;
            row.bestFace = q.face;
          }
        }
      });
  Kokkos::DefaultHostExecutionSpace().fence();
  std::vector<GroupRow> rows;
  for (const auto& bucket : perBucket) rows.insert(rows.end(), bucket.begin(), bucket.end());
  std::sort(rows.begin(), rows.end(),
            [](const GroupRow& l, const GroupRow& r) { return l.key != r.key ? l.key < r.key : l.image < r.image; });
  return rows;
}

}  // namespace

InterfaceRecord labelInterfaces(const Kokkos::View<const int32_t*, MemSpace>& labels, const SdfView& sdf,
                                const GridGeo& g, Float3 origin, Float3 spacing, int32_t basins, int32_t grains,
                                const ImageFrame* frameIn) {
  ExecSpace space;
  InterfaceRecord out;
  const ImageFrame frame = frameIn ? *frameIn : ImageFrame{};
  LongView rowOffset(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::face_groups_offset"), size_t(rowCount(g)));
  const int64_t k = kernels::faceGroupOffsets(space, g, labels, sdf, frame, origin, spacing, rowOffset);
  // every slot is written: each row fills exactly the slice it counted (the labels are a copy)
  Kokkos::View<FaceGroup*, MemSpace> groups(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::face_groups"),
                                            size_t(k));
  LongView poreVoxels("vesk::pore_voxels", size_t(basins)), grainVoxels("vesk::grain_voxels", size_t(grains));
  kernels::faceGroups(space, g, labels, sdf, rowOffset, groups, poreVoxels, grainVoxels, frame, origin, spacing);
  rowOffset = LongView();
  out.poreVoxels = toHost(poreVoxels);
  out.grainVoxels = toHost(grainVoxels);

  // Sums and the saddle maximum (with its face tie rule) do not depend on the
  // order groups are combined in, so the record is the same for any worker count.
  const auto host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), groups);
  groups = Kokkos::View<FaceGroup*, MemSpace>();
  const std::vector<GroupRow> rows = combineGroups(host, basins, grains);

  const double areaOf[3] = {double(spacing.y) * double(spacing.z), double(spacing.x) * double(spacing.z),
                            double(spacing.x) * double(spacing.y)};
  const double org[3] = {double(origin.x), double(origin.y), double(origin.z)};
  const double h[3] = {double(spacing.x), double(spacing.y), double(spacing.z)};
  out.poreWall.assign(3 * size_t(basins), 0);
  for (const GroupRow& r : rows) {
    const LabelPair pair = pairOfKey(r.key);
    if (pair.a <= 0) {
      out.contacts.push_back(pair);
      if (pair.b > 0 && pair.b <= basins)
        for (int a = 0; a < 3; ++a) out.poreWall[3 * size_t(pair.b - 1) + size_t(a)] += r.wetted[a];
      continue;
    }
    if (frameIn) {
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
    out.radius.push_back(r.best);
    out.saddleFace.push_back(r.bestFace);
    int32_t c[3];
    const int a = int(r.bestFace % 3);
    coordsOf(g, r.bestFace / 3, c[0], c[1], c[2]);
    for (int j = 0; j < 3; ++j) out.centre.push_back(org[j] + (double(c[j]) + (j == a ? 0.5 : 0.0)) * h[j]);
  }
  return out;
}

}  // namespace vesk

namespace vesk {

namespace kernels {

void faceWallUnits(const ExecSpace& space, const GridGeo& g, const SdfView& sdf,
                   const Kokkos::View<const int64_t*, MemSpace>& faces, Float3 spacing,
                   const Kokkos::View<int64_t**, Kokkos::LayoutRight, MemSpace>& wetted,
                   const Kokkos::View<int64_t**, Kokkos::LayoutRight, MemSpace>& wall) {
  const double h[3] = {double(spacing.x), double(spacing.y), double(spacing.z)};
  Kokkos::parallel_for(
      "vesk::face_wall_units", Policy1D(space, 0, int64_t(faces.extent(0))), KOKKOS_LAMBDA(int64_t k) {
        const int64_t f = faces(k), c = f / 3;
        const int a = int(f % 3);
        int32_t x, y, z;
        coordsOf(g, c, x, y, z);
        const int64_t cn = flatIndex(g, x + (a == 0), y + (a == 1), z + (a == 2));
        int64_t wet[3] = {0, 0, 0}, wl[3] = {0, 0, 0};
        addWettedPerimeter(g, sdf, c, cn, a, h, wet);
        if ((sdf(c) > 0.0f) != (sdf(cn) > 0.0f)) addWallArea(g, sdf, c, cn, a, h, wl);
        for (int j = 0; j < 3; ++j) {
          wetted(k, j) = wet[j];
          wall(k, j) = wl[j];
        }
      });
  space.fence();
}

}  // namespace kernels

void faceWallMeasures(HostVector<float>&& sdfHost, const GridGeo& g, const std::vector<int64_t>& faces,
                      Float3 spacing, std::vector<int64_t>& wetted, std::vector<int64_t>& wall) {
  const int64_t n = voxelCount(g);
  for (int64_t f : faces)
    if (f < 0 || f / 3 >= n) throw std::runtime_error("faces must be indices 3 * c + a of the box's voxels");
  ExecSpace space;
  const SdfView sdf = uploadView("vesk::sdf", sdfHost);
  const auto list = uploadCopy("vesk::wall_faces", faces);
  Kokkos::View<int64_t**, Kokkos::LayoutRight, MemSpace> wet("vesk::face_wetted", faces.size(), 3),
      wl("vesk::face_wall", faces.size(), 3);
  kernels::faceWallUnits(space, g, sdf, list, spacing, wet, wl);
  const auto wetHost = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), wet);
  const auto wallHost = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), wl);
  wetted.assign(wetHost.data(), wetHost.data() + 3 * faces.size());
  wall.assign(wallHost.data(), wallHost.data() + 3 * faces.size());
}

}  // namespace vesk

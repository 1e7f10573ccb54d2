/*
 * Cuts label regions into pieces at the faces of the periodic box and works out by how many box
 * lengths each piece is shifted from the one holding the region's peak. The kernels mark the
 * regions that touch a face, join their voxels into pieces inside the box, and list the links
 * between pieces across the faces. The host then walks those links breadth-first from each peak's
 * piece. The steps must run in this order: the links read finished piece roots, and the walk needs
 * the links from both sides.
 */
#include "topology/frames.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>

#include "grid/staging.hpp"
#include "grid/union_find.hpp"

namespace vesk {
namespace {

// Calls f(x, y, z) for each voxel of x-row r (= z ny + y) on a face of the box: the whole row on a
// y or z face, its two ends otherwise. Over all rows, every face voxel once.
template <class F>
KOKKOS_INLINE_FUNCTION void forFaceVoxelsOfRow(const GridGeo& g, int64_t r, F&& f) {
  const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
  if (y == 0 || y == g.ny - 1 || z == 0 || z == g.nz - 1) {
    for (int32_t x = 0; x < g.nx; ++x) f(x, y, z);
  } else {
    f(0, y, z);
    // With nx = 1 both ends are the same voxel, and the test keeps it from being visited twice.
    if (g.nx > 1) f(g.nx - 1, y, z);
  }
}

}  // namespace

namespace kernels {

void markFaceRegions(const ExecSpace& space, const GridGeo& g, const LabelView& labels,
                     const Kokkos::View<uint8_t*, MemSpace>& touches) {
  // The size of touches sets the number of regions; labels of 0 or less and labels above it are
  // ignored.
  const int32_t regions = int32_t(touches.extent(0));
  Kokkos::parallel_for(
      "vesk::frames::pieces_face_regions", Policy1D(space, 0, int64_t(g.ny) * g.nz), KOKKOS_LAMBDA(int64_t r) {
        forFaceVoxelsOfRow(g, r, [&](int32_t x, int32_t y, int32_t z) {
          const int32_t l = labels((int64_t(z) * g.ny + y) * g.nx + x);
          if (l > 0 && l <= regions) touches(l - 1) = 1;  // every writer writes 1
        });
      });
  space.fence();
}

void linkPieces(const ExecSpace& space, const GridGeo& g, const LabelView& labels,
                const Kokkos::View<const uint8_t*, MemSpace>& touches, const IntView& piece) {
  const int64_t n = voxelCount(g);
  const int32_t regions = int32_t(touches.extent(0));
  // A region that touches no face of the box is one piece in its own frame: it needs no
  // pieces (its voxels stay -1, which reads as no shift). The rest are joined run by run along
  // x: a run hangs under its first voxel, then each run is joined to the runs of its label that
  // it touches in the four forward rows (the forward half of the 26-neighbourhood, inside the
  // box only). Roots are the smallest index of each piece, however the joins are ordered.
  const int64_t rows = int64_t(g.ny) * g.nz;
  const int32_t nx = g.nx;
  // The x > 0 test keeps a run from continuing out of the previous row, whose last voxel is c - 1
  // in memory, and stops a read before voxel 0.
  auto inRun = [=](int64_t c, int32_t x, int32_t l) { return x > 0 && labels(c - 1) == l; };
  auto joined = [=](int32_t l) { return l > 0 && l <= regions && touches(l - 1); };
  Kokkos::parallel_for(
      "vesk::frames::pieces_init", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        const int64_t row = r * nx;
        int32_t start = -1;
        for (int32_t x = 0; x < nx; ++x) {
          const int64_t c = row + x;
          const int32_t l = labels(c);
          if (!joined(l)) {
            piece(c) = -1;
            continue;
          }
          // start needs no reset after a gap, because the next joined voxel differs from its left
          // neighbour and sets it anew. At the start of the grid, joined labels 5 5 0 5 give
          // pieces 0, 0, -1, 3.
          if (!inRun(c, x, l)) start = int32_t(c);
          piece(c) = start;
        }
      });
  // Linking reads and changes entries of other rows, so every row must be initialised first.
  space.fence();
  Kokkos::parallel_for(
      "vesk::frames::pieces_link", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        const int64_t row = r * nx;
        // The other four neighbouring rows see this one as a forward row of theirs, so each pair
        // of rows is compared once.
        const int32_t next[4][2] = {{y + 1, z}, {y - 1, z + 1}, {y, z + 1}, {y + 1, z + 1}};
        for (int32_t x0 = 0; x0 < nx;) {
          const int64_t c0 = row + x0;
          const int32_t l = labels(c0);
          int32_t x1 = x0;
          while (x1 + 1 < nx && labels(c0 + (x1 + 1 - x0)) == l) ++x1;
          if (joined(l)) {
            // One voxel is added on each side to catch diagonal contact: a run over x = 3..5 looks
            // at 2..6, clamped to the row so that nothing wraps here.
            const int32_t lo = x0 > 0 ? x0 - 1 : 0, hi = x1 + 1 < nx ? x1 + 1 : nx - 1;
            for (const auto& yz : next) {
              if (yz[0] < 0 || yz[0] >= g.ny || yz[1] >= g.nz) continue;
              const int64_t other = (int64_t(yz[1]) * g.ny + yz[0]) * nx;
              // One union per touching run is enough, since a run already hangs together. Over X =
              // 2..6 with labels l l 0 l l it unites at 2 and 5. A run that began before lo is
              // caught at X == lo, which also avoids reading before the row.
              for (int32_t X = lo; X <= hi; ++X)
                if (labels(other + X) == l && (X == lo || labels(other + X - 1) != l))
                  unite(piece, int32_t(c0), int32_t(other + X));
            }
          }
          x0 = x1 + 1;
        }
      });
  space.fence();
  flattenRoots(space, piece, n);
}

// Meant to be called twice: with an empty `out` it only counts, then with `out` of that size it
// fills. Each link is found from both of its voxels, with opposite shifts, so the walk can follow
// it either way.
int64_t pieceLinks(const ExecSpace& space, const GridGeo& g, const LabelView& labels, const IntView& piece,
                   const Kokkos::View<PieceLink*, MemSpace>& out, const FlagView& counter) {
  const int64_t capacity = int64_t(out.extent(0));
  Kokkos::deep_copy(space, counter, 0);
  int64_t total = 0;
  Kokkos::parallel_reduce(
      "vesk::frames::pieces_wrap_links", Policy1D(space, 0, int64_t(g.ny) * g.nz),
      KOKKOS_LAMBDA(int64_t r, int64_t& count) {
        forFaceVoxelsOfRow(g, r, [&](int32_t x, int32_t y, int32_t z) {
          const int64_t c = (int64_t(z) * g.ny + y) * g.nx + x;
          const int32_t l = labels(c);
          if (l <= 0) return;
          for (int k = 0; k < 27; ++k) {
            // k runs through the 27 offsets with x fastest: k = 14 is (1, 0, 0), and k = 13 is the
            // voxel itself, which crosses nothing and is skipped.
            const int d[3] = {k % 3 - 1, (k / 3) % 3 - 1, k / 9 - 1};
            const int32_t p[3] = {x + d[0], y + d[1], z + d[2]}, n[3] = {g.nx, g.ny, g.nz};
            int8_t w[3];
            bool crosses = false;
            for (int j = 0; j < 3; ++j) {
              // A step from x = nx - 1 to nx gives 1, a step from 0 to -1 gives -1, and an axis
              // that stays inside gives 0.
              w[j] = int8_t(p[j] < 0 ? -1 : (p[j] >= n[j] ? 1 : 0));
              crosses = crosses || w[j] != 0;
            }
            if (!crosses) continue;
            const int64_t m = flatIndex(g, p[0], p[1], p[2]);
            if (labels(m) != l) continue;
            ++count;
            if (capacity == 0) continue;
            // The atomic gives each link its own slot, but in an order that can change between
            // runs; framesFromLinks sorts the links for that reason.
            const int32_t slot = Kokkos::atomic_fetch_add(&counter(), 1);
            if (slot < capacity) out(slot) = PieceLink{piece(c), piece(m), {w[0], w[1], w[2]}};
          }
        });
      },
      total);
  space.fence();
  return total;
}

}  // namespace kernels

template <class Id>
LinkFrames<Id> framesFromLinks(std::vector<PieceLinkOf<Id>>&& links, const std::vector<Id>& starts) {
  std::sort(links.begin(), links.end(), [](const PieceLinkOf<Id>& a, const PieceLinkOf<Id>& b) {
    if (a.from != b.from) return a.from < b.from;
    if (a.to != b.to) return a.to < b.to;
    return std::lexicographical_compare(a.shift, a.shift + 3, b.shift, b.shift + 3);
  });
  std::unordered_map<Id, std::vector<size_t>> out;
  // Indices are added in ascending order, so each piece's list keeps the sorted order of the
  // links. Repeated links stay in and do no harm, as they lead to the same shift.
  for (size_t i = 0; i < links.size(); ++i) out[links[i].from].push_back(i);

  // A piece reached again with another shift means the region meets its own image.
  LinkFrames<Id> f;
  std::unordered_map<Id, std::array<int, 3>> shift;
  f.wraps.assign(starts.size(), 0);
  for (size_t k = 0; k < starts.size(); ++k) {
    const Id start = starts[k];
    if (start < 0) continue;
    // One shift map serves all starts. The walks do not mix, because pieceLinks only links voxels
    // of equal label.
    shift[start] = {0, 0, 0};
    std::deque<Id> queue{start};
    while (!queue.empty()) {
      const Id p = queue.front();
      queue.pop_front();
      const auto it = out.find(p);
      if (it == out.end()) continue;
      const std::array<int, 3> base = shift[p];
      for (size_t i : it->second) {
        const PieceLinkOf<Id>& l = links[i];
        const std::array<int, 3> s = {base[0] + l.shift[0], base[1] + l.shift[1], base[2] + l.shift[2]};
        const auto found = shift.find(l.to);
        if (found == shift.end()) {
          shift[l.to] = s;
          queue.push_back(l.to);
        } else {
          // The first shift found is kept and only the differing axes are flagged. A link from the
          // start piece to itself with shift (1, 0, 0) compares 1 with 0 and sets bit 0, while
          // going to a neighbour and back adds up to 0 and sets nothing.
          for (int j = 0; j < 3; ++j)
            if (found->second[j] != s[j]) f.wraps[k] |= uint8_t(1u << j);
        }
      }
    }
  }
  std::vector<std::pair<Id, int32_t>> table;
  table.reserve(shift.size());
  for (const auto& [root, s] : shift) {
    int c[3];
    // imageCode has five values per axis, so a larger shift would spill into the next one: (0, 0,
    // 3) would give 65, which reads back as (0, 1, -2). Clamped, it gives 64, or (0, 0, 2).
    for (int j = 0; j < 3; ++j) c[j] = std::max(-2, std::min(2, s[j]));
    table.emplace_back(root, imageCode(c));
  }
  // The hash map has no fixed order, and pieceShift searches the roots as an ascending list.
  std::sort(table.begin(), table.end());
  f.roots.resize(table.size());
  f.codes.resize(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    f.roots[i] = table[i].first;
    f.codes[i] = table[i].second;
  }
  return f;
}

// The template's body is only in this source file, so other sources can use it just for the Id
// types instantiated here.
template LinkFrames<int32_t> framesFromLinks(std::vector<PieceLinkOf<int32_t>>&&, const std::vector<int32_t>&);
template LinkFrames<int64_t> framesFromLinks(std::vector<PieceLinkOf<int64_t>>&&, const std::vector<int64_t>&);

RegionFrames regionFrames(const ExecSpace& space, const GridGeo& g, const LabelView& labels,
                          const std::vector<int64_t>& peaks) {
  RegionFrames f;
  const int64_t n = voxelCount(g);
  f.piece = IntView(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::frames::pieces"), size_t(n));
  // Kokkos zero-fills this view, which markFaceRegions needs because it only writes ones. There is
  // one entry per peak, and peaks[k] belongs to label k + 1.
  Kokkos::View<uint8_t*, MemSpace> touches("vesk::frames::pieces_touch", peaks.size());
  kernels::markFaceRegions(space, g, labels, touches);
  kernels::linkPieces(space, g, labels, touches, f.piece);
  FlagView counter("vesk::frames::pieces_counter");
  const int64_t count = kernels::pieceLinks(space, g, labels, f.piece, Kokkos::View<PieceLink*, MemSpace>(), counter);
  Kokkos::View<PieceLink*, MemSpace> links("vesk::frames::pieces_links", size_t(count));
  kernels::pieceLinks(space, g, labels, f.piece, links, counter);
  // A region that touches no face gets -1 here. The walk skips it, so its wraps stay 0 and it has
  // no entry in roots, which pieceShift reads as no shift.
  Kokkos::View<int32_t*, MemSpace> startPiece("vesk::frames::pieces_of_peaks", peaks.size());
  {
    const auto peakView = uploadView("vesk::frames::peaks", peaks);
    const IntView piece = f.piece;
    Kokkos::parallel_for(
        "vesk::frames::pieces_of_peaks", Kokkos::RangePolicy<ExecSpace>(space, 0, int64_t(peaks.size())),
        KOKKOS_LAMBDA(int64_t k) { startPiece(k) = piece(peakView(k)); });
    // The kernel must finish before startPiece is copied to the host.
    space.fence();
  }
  LinkFrames<int32_t> walked = framesFromLinks(toHost<std::vector<PieceLink>>(links), toHost(startPiece));
  f.wraps = std::move(walked.wraps);
  const std::vector<int32_t>& roots = walked.roots;
  const std::vector<int32_t>& codes = walked.codes;
  f.roots = uploadCopy("vesk::frames::pieces_roots", roots);
  f.shiftCode = uploadCopy("vesk::frames::pieces_shift", codes);
  return f;
}

}  // namespace vesk

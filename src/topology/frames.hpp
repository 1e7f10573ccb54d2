#pragma once
// Periodic frames of label regions. A region (a pore's voxels) may cross the faces
// of the periodic box; cut along those faces it falls into pieces (26-connected
// components of equal label that do not cross a face). Each piece gets the shift, in
// box lengths, that moves its voxels next to the piece holding the region's peak, so
// every voxel has an unambiguous position relative to its pore, however large the
// pore. A region whose pieces join up with two different shifts meets its own
// periodic image: along the axes where they differ it repeats, and there the
// image of a voxel nearest to the pore's centre stands for it.
#include <vector>

#include "grid/grid.hpp"
#include "grid/sorted_lookup.hpp"

namespace vesk {

// A shift of -2..2 box lengths per axis (x y z) as one code that orders like the
// shifts themselves (x first); kNoShift is (0, 0, 0).
constexpr int32_t kNoShift = 62;
KOKKOS_INLINE_FUNCTION int32_t imageCode(const int s[3]) { return 25 * (s[0] + 2) + 5 * (s[1] + 2) + (s[2] + 2); }
KOKKOS_INLINE_FUNCTION void imageShift(int32_t code, int s[3]) {
  s[0] = code / 25 - 2;
  s[1] = (code / 5) % 5 - 2;
  s[2] = code % 5 - 2;
}

// A link between two pieces of one region across the box faces: the neighbour's piece
// lies `shift` box lengths further along (x y z) than the voxel's.
template <class Id>
struct PieceLinkOf {
  Id from, to;  // piece roots (voxel indices)
  int8_t shift[3];
};
using PieceLink = PieceLinkOf<int32_t>;

// Frames from the links: each region's pieces walked breadth-first from its start piece
// (the one holding its peak; -1: none), links taken in sorted order, so the result does
// not depend on the order they were found in. `roots` (ascending) are the pieces reached,
// `codes` their shifts (imageCode, each axis clamped to -2..2), `wraps` per region the axes
// along which a piece was reached again with another shift: it meets its own image.
template <class Id>
struct LinkFrames {
  std::vector<Id> roots;
  std::vector<int32_t> codes;
  std::vector<uint8_t> wraps;
};
template <class Id>
LinkFrames<Id> framesFromLinks(std::vector<PieceLinkOf<Id>>&& links, const std::vector<Id>& starts);

struct RegionFrames {
  IntView piece;                               // per voxel: its piece root, -1 outside regions
  Kokkos::View<int32_t*, MemSpace> roots;      // piece roots, ascending
  Kokkos::View<int32_t*, MemSpace> shiftCode;  // shift of roots[j], coded as imageCode
  std::vector<uint8_t> wraps;                  // per region: bit j set when it meets its own image along axis j
};

namespace kernels {
// touches(l - 1) = 1 for every region l with a voxel on a face of the box.
void markFaceRegions(const ExecSpace& space, const GridGeo& g, const LabelView& labels,
                     const Kokkos::View<uint8_t*, MemSpace>& touches);
// piece(i) = i for voxels of regions that touch a face, -1 elsewhere, then unions over
// equal-label neighbours that do not cross a face, flattened.
void linkPieces(const ExecSpace& space, const GridGeo& g, const LabelView& labels,
                const Kokkos::View<const uint8_t*, MemSpace>& touches, const IntView& piece);
// Links of equal-label neighbours across the faces; returns their count (fill when `out` is sized).
int64_t pieceLinks(const ExecSpace& space, const GridGeo& g, const LabelView& labels, const IntView& piece,
                   const Kokkos::View<PieceLink*, MemSpace>& out, const FlagView& counter);
}  // namespace kernels

// `peaks` holds the peak voxel of regions 1..N.
RegionFrames regionFrames(const ExecSpace& space, const GridGeo& g, const LabelView& labels,
                          const std::vector<int64_t>& peaks);

// Shift code of a voxel's piece; pieces without an entry (and -1) have no shift.
KOKKOS_INLINE_FUNCTION int32_t pieceShift(const Kokkos::View<const int32_t*, MemSpace>& roots,
                                          const Kokkos::View<const int32_t*, MemSpace>& codes, int32_t root) {
  return sortedLookup(roots, codes, int64_t(roots.extent(0)), root, kNoShift);
}

}  // namespace vesk

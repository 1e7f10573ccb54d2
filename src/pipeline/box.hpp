#pragma once
// Watershed stages on a box cut from a larger periodic grid (a chunk and its halo), for
// extraction in chunks: each stage gives the whole grid's result wherever that result
// is settled inside the box, and says where it is not.
#include <vector>

#include "grid/grid.hpp"
#include "topology/interfaces.hpp"

namespace vesk {

// Box index of the end of every pore voxel's walk (-1 for the other voxels), ties going
// to the larger global index. `global` holds the global coordinate of every box x, then
// y, then z; `globalNx`, `globalNy` are the global extents. Ends on the box's outermost
// layer mark walks that may leave the box. Along the axes in `periodicAxes` (bits x y z)
// the box is the whole grid, aligned with it: it wraps there and has no outer layer.
HostVector<int32_t> boxWalkEnds(const float* sdf, const GridGeo& box, const std::vector<int64_t>& global,
                                int64_t globalNx, int64_t globalNy, unsigned periodicAxes);

// The walks of a box's inner block (the chunk: `core` voxels from `offset`, x y z) as keys:
// the global flat index of each pore voxel's walk end (`outside` for the other voxels), x
// fastest; `settled` when no such walk ends on the box's outer layer (else the box must
// grow); `maxima` the box coordinates (x y z) of the inner voxels whose walk ends on
// themselves, in flat order. Walks as boxWalkEnds.
struct BoxWalkKeys {
  HostVector<int64_t> keys;
  std::vector<int64_t> maxima;
  bool settled = true;
};
BoxWalkKeys boxWalkKeys(const float* sdf, const GridGeo& box, const std::vector<int64_t>& global, int64_t globalNx,
                        int64_t globalNy, unsigned periodicAxes, const int32_t offset[3], const int32_t core[3],
                        int64_t outside);

// The grain flood of seed labels (-1 for none) through the box's negative voxels. The
// outermost layer reads 0, a seed that wins every tie: a voxel that reads 0 may take its
// label from outside the box, one that reads -1 is reached by no seed at all. Periodic
// axes as for boxWalkEnds.
HostVector<int32_t> boxFloodGrains(const float* sdf, HostVector<int32_t>&& seeds, const GridGeo& box,
                                   unsigned periodicAxes);

// The grain markers of a box (the segmentation's rule: sdf below markerThreshold of the
// smallest spacing) joined into 26-connected components inside the box, without any wrap:
// `labels` numbers them 1.. in the flat order of their first voxels (0 elsewhere), `first`
// lists those voxels (box flat indices, ascending), `negative` counts the voxels with sdf < 0.
struct BoxMarkers {
  HostVector<int32_t> labels;
  std::vector<int64_t> first;
  int64_t negative = 0;
};
BoxMarkers boxMarkerComponents(const float* sdf, const GridGeo& box, float smallestSpacing);

// The grain flood of a box (boxFloodGrains) seeded from the marker components of the
// chunks it covers. Each chunk numbers its own components 1..; component c of the chunk
// that owns a voxel is the global component offsets[chunk] + c - 1, whose seed is
// seeds[that] (a voxel without a component, 0, has none). `owner` holds, per box x, then
// y, then z, the index along that axis of the chunk that owns the coordinate; `chunks`
// the chunks per axis (x y z).
HostVector<int32_t> boxFloodComponents(const float* sdf, const int32_t* components, const GridGeo& box,
                                       unsigned periodicAxes, const std::vector<int32_t>& owner,
                                       const int64_t chunks[3], const std::vector<int64_t>& offsets,
                                       const std::vector<int32_t>& seeds);

// A chunk's keys numbered for its store: each voxel's key is its walk key (`keys`, x
// fastest over the chunk's `core` voxels) unless the grain flood reached it (`flood` > 0,
// on the box that holds the chunk at `offset`), which makes it -flood. `keys` ascending
// and distinct; per key the chunk flat index of its first voxel and its voxel count; per
// voxel the index of its key.
struct BoxKeyTable {
  std::vector<int64_t> keys, first, counts;
  HostVector<int32_t> index;
};
BoxKeyTable boxKeyTable(const int64_t* keys, const int32_t* flood, const GridGeo& box, const int32_t offset[3],
                        const int32_t core[3]);

// Pieces of the pore regions (labels > 0) inside a box: the 26-connected components of
// equal label that stay inside it. Each voxel gets the smallest box index of its piece,
// -1 where the label is not positive.
HostVector<int32_t> boxPieces(HostVector<int32_t>&& labels, const GridGeo& box);

// The pores at listed peaks of a box (flat box indices): the pore rule on the box, read
// around its wrap, each centre placed at its peak's global coordinate (x y z per peak in
// `global`), so that a chunk's pores are those of the whole grid.
void boxPores(const float* sdf, const GridGeo& box, const std::vector<int64_t>& peaks,
              const std::vector<int64_t>& global, Float3 origin, Float3 spacing, std::vector<double>& centres,
              std::vector<float>& radii);

// Host form of a box's image frame (see BoxImageFrame): pieces per halo voxel, the pieces
// with a shift (ascending) and their shifts (x y z per piece, each in -2..2), and per
// region its wraps and centre (x y z).
struct BoxFrameInput {
  const int64_t* piece = nullptr;
  std::vector<int64_t> roots;
  std::vector<int32_t> shifts;
  std::vector<uint8_t> wraps;
  std::vector<double> centres;
};

// The interface rows of a box's owned voxels (boxInterfaceRows): labels and SDF on the
// halo box `box.halo`; with `frame`, per periodic image class between pore regions.
std::vector<InterfaceRow> boxInterfaces(HostVector<int32_t>&& labels, const float* sdf, const FaceBox& box,
                                        const BoxFrameInput* frame, Float3 origin, Float3 spacing);

}  // namespace vesk

#pragma once
// Label interfaces with their geometry: every pair of labels that meet across a
// voxel face, and for pairs of basins the faces, area and saddle of the interface;
// the voxel count of every basin and grain.
#include <vector>

#include "grid/grid.hpp"
#include "grid/label_pair.hpp"
#include "topology/frames.hpp"

namespace vesk {

// The faces of one label pair within one x-row (several groups of a pair may come
// from one row; they are summed later).
struct FaceGroup {
  uint64_t key;        // pairKey of the two labels
  int32_t image;       // periodic image class of the faces (0 unless images are asked for)
  int32_t faces[3];    // faces whose normal is x, y, z
  float saddle;        // basins only: the largest smaller-SDF over the faces, else -1
  int64_t face;        // the face (3c + a) holding `saddle`, the smallest such index
  int32_t oriented[3]; // basins: faces per axis, +1 where the normal runs from the smaller label to the larger
  int64_t wetted[3];   // wall measures in units (topology/wall_geometry.hpp): basins, the patch's wetted
                       // perimeter per in-plane axis; a pore and solid, the pore's wall per face axis
};

// Image classes of faces: the periodic shift s (in box lengths, each in -2..2) such
// that the vector from the smaller label's pore to the larger's through the face is
// their direct difference plus s box lengths, from the regions' periodic frames (see
// topology/frames.hpp). Faces of one pair with different shifts are different conduits.
struct ImageFrame {
  Kokkos::View<const int32_t*, MemSpace> piece;  // per voxel; empty: no classes
  Kokkos::View<const int32_t*, MemSpace> roots;
  Kokkos::View<const int32_t*, MemSpace> shiftCode;
  Kokkos::View<const uint8_t*, MemSpace> wraps;   // per region: axes along which it repeats
  Kokkos::View<const double*, MemSpace> centre;   // x y z per region
  double box[3];                                   // periodic lengths x y z
};



struct InterfaceRecord {
  std::vector<LabelPair> contacts;  // pairs with a label <= 0, sorted
  std::vector<LabelPair> throats;   // pairs of basins, sorted
  std::vector<int64_t> faces;       // per throat
  std::vector<double> area;
  std::vector<float> radius;        // saddle height
  std::vector<double> centre;       // x y z of the saddle face
  std::vector<int64_t> saddleFace;  // its index 3c + a
  std::vector<double> normalArea;   // x y z vector area (smaller label to larger) per throat
  std::vector<int64_t> wettedUnits; // x y z wetted-perimeter units per throat (topology/wall_geometry.hpp)
  std::vector<int32_t> shift;       // with image classes: x y z shift per throat row
  std::vector<int64_t> poreVoxels;  // per basin, label k + 1
  std::vector<int64_t> grainVoxels; // per grain, label -(k + 1)
  std::vector<int64_t> poreWall;    // x y z per basin: units of its wall with the solid (sdf <= 0)
};

namespace kernels {
// Face groups per x-row (rowOffset(r) = count), then their offsets; returns the total.
int64_t faceGroupOffsets(const ExecSpace& space, const GridGeo& g,
                         const Kokkos::View<const int32_t*, MemSpace>& labels, const SdfView& sdf,
                         const ImageFrame& frame, Float3 origin, Float3 spacing, const LongView& rowOffset);
// Fills the groups and adds every row's runs of voxels to the per-label counts.
void faceGroups(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const int32_t*, MemSpace>& labels,
                const SdfView& sdf, const LongView& rowOffset, const Kokkos::View<FaceGroup*, MemSpace>& groups,
                const LongView& poreVoxels, const LongView& grainVoxels, const ImageFrame& frame, Float3 origin,
                Float3 spacing);
}  // namespace kernels

// `labels` holds basins 1..basins and grains -1..-grains. With a frame, the throat rows
// are per (pair, image class), sorted by pair and class, and only they are filled (no
// contacts, pore walls or region sizes).
InterfaceRecord labelInterfaces(const Kokkos::View<const int32_t*, MemSpace>& labels, const SdfView& sdf,
                                const GridGeo& g, Float3 origin, Float3 spacing, int32_t basins, int32_t grains,
                                const ImageFrame* frame = nullptr);

}  // namespace vesk

namespace vesk {
namespace kernels {
// Wall measures of listed faces (flat index 3c + a of the grid g), in units: per face, the
// wetted-perimeter weights by in-plane axis and the wall weight along its normal (column a),
// as labelInterfaces sums them for basin pairs and for pore-solid pairs.
void faceWallUnits(const ExecSpace& space, const GridGeo& g, const SdfView& sdf,
                   const Kokkos::View<const int64_t*, MemSpace>& faces, Float3 spacing,
                   const Kokkos::View<int64_t**, Kokkos::LayoutRight, MemSpace>& wetted,
                   const Kokkos::View<int64_t**, Kokkos::LayoutRight, MemSpace>& wall);
}  // namespace kernels

// Host entry: the measures of the listed faces of an SDF box (a chunk with one voxel of halo
// below and two above each axis, so that no face reaches past it); rows K x 3 each.
void faceWallMeasures(HostVector<float>&& sdf, const GridGeo& g, const std::vector<int64_t>& faces, Float3 spacing,
                      std::vector<int64_t>& wetted, std::vector<int64_t>& wall);

}  // namespace vesk

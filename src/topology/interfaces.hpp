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



// Periodic frames of a box's voxels for its image classes: each halo voxel's piece
// (any id shared by the voxels of one joined piece; -1 outside regions) and the shift
// of each piece that has one (pieces not listed have none).
struct BoxImageFrame {
  Kokkos::View<const int64_t*, MemSpace> piece;      // per halo voxel
  Kokkos::View<const int64_t*, MemSpace> roots;      // pieces with a shift, ascending
  Kokkos::View<const int32_t*, MemSpace> shiftCode;  // their shifts, coded as imageCode
  Kokkos::View<const uint8_t*, MemSpace> wraps;      // per region: axes along which it repeats
  Kokkos::View<const double*, MemSpace> centre;      // x y z per region
  double box[3];                                     // periodic lengths x y z
};

// A box of a larger periodic grid, as the chunked extraction works it: the owned voxels
// (global x y z from lo, extents own) inside a halo box one voxel wider below and two above
// each axis (the wall measures' reach). The faces are those of the owned voxels towards
// +x, +y and +z, so labels are read on the owned voxels and on the layer above them.
struct FaceBox {
  GridGeo halo;        // own + 3 per axis
  int32_t own[3];
  int64_t lo[3];
  int64_t global[3];   // the grid's extents
};

// The faces of one label pair (and image class) summed: faces per axis and, for pairs of
// basins, the saddle with its face and the orientation and wall sums (as FaceGroup). Rows
// of disjoint sets of faces add up to the rows of their union (combineRowColumns).
struct InterfaceRow {
  uint64_t key = 0;
  int32_t image = 0;
  int64_t faces[3] = {0, 0, 0};
  float best = -1.0f;
  int64_t bestFace = -1;  // global face index 3c + a; -1 where the pair is not two basins
  int64_t oriented[3] = {0, 0, 0};
  int64_t wetted[3] = {0, 0, 0};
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
  std::vector<int64_t> axisFaces;   // without image classes: x y z face counts per throat
  std::vector<int64_t> oriented;    // and x y z faces, +1 from the smaller label to the larger, -1 back
  std::vector<int32_t> shift;       // with image classes: x y z shift per throat row
  std::vector<int64_t> poreVoxels;  // per basin, label k + 1
  std::vector<int64_t> grainVoxels; // per grain, label -(k + 1)
  std::vector<int64_t> poreWall;    // x y z per basin: units of its wall with the solid (sdf <= 0)
};

// `labels` holds basins 1..basins and grains -1..-grains. With a frame, the throat rows
// are per (pair, image class), sorted by pair and class, and only they are filled (no
// contacts, pore walls or region sizes).
InterfaceRecord labelInterfaces(const ExecSpace& space, const LabelView& labels, const SdfView& sdf, const GridGeo& g,
                                Float3 origin, Float3 spacing, int32_t basins, int32_t grains,
                                const ImageFrame* frame = nullptr);

// Rows of the faces of a box's owned voxels, sorted by pair and image class; with a frame,
// per image class and only between pore regions (as labelInterfaces with a frame). Labels
// and SDF on the halo box; faces and saddles carry global face indices.
std::vector<InterfaceRow> boxInterfaceRows(const ExecSpace& space, const LabelView& labels, const SdfView& sdf,
                                           const FaceBox& box, const BoxImageFrame* frame, Float3 origin,
                                           Float3 spacing);

// Rows held column by column (as the box stages hand them to Python), row k made on demand. Light
// rows carry no face, orientation or wall counts (null columns): what merging basins reads.
struct RowColumns {
  size_t n = 0;
  const int32_t* pairs = nullptr;  // (n, 2): smaller, larger label
  const int32_t* image = nullptr;
  const int64_t* faces = nullptr;  // (n, 3), as the two below; null for light rows
  const int64_t* oriented = nullptr;
  const int64_t* wetted = nullptr;
  const float* saddle = nullptr;
  const int64_t* face = nullptr;
  size_t size() const { return n; }
  InterfaceRow operator[](size_t k) const;
};

// Rows owned column by column: the result of combining rows held as columns.
struct RowTable {
  std::vector<LabelPair> pairs;
  std::vector<int32_t> image;
  std::vector<int64_t> faces, oriented, wetted;  // (n, 3); empty for light rows
  std::vector<float> saddle;
  std::vector<int64_t> face;
};

// The rows of several boxes added up per (pair, image class), sorted, written as columns:
// sorted through an index rather than a copy of every row (a big chunked run's driver held
// the rows three times).
RowTable combineRowColumns(const RowColumns& rows);
// Rows read through a table of region labels (label l > 0 becomes table[l], others stay), as merging
// regions relabels them: a pair whose order turns turns its oriented faces with it; a row whose two
// labels become one lies inside one region and is left out. Rows without image classes only. Not
// combined: rows of different old pairs may now share a pair.
RowTable relabelledRows(const RowColumns& rows, const std::vector<int32_t>& table);
// Rows as columns, and a table read as columns.
RowTable rowTableOf(const std::vector<InterfaceRow>& rows);
RowColumns columnsOf(const RowTable& table);

// The record of combined rows on grid g (global face indices): throats (with their shifts
// when `images`; then no contacts), contacts and the walls of basins 1..basins.
InterfaceRecord interfaceRecordOfRows(const std::vector<InterfaceRow>& rows, const GridGeo& g, Float3 origin,
                                      Float3 spacing, int32_t basins, bool images);
// Whether rows held as columns are already combined: in combineRowColumns' order, each pair and class once.
bool rowsCombined(const RowColumns& rows);
// The same from combined rows held as columns (sorted, each pair and image class once), without a copy.
InterfaceRecord interfaceRecordOfRows(const RowColumns& rows, const GridGeo& g, Float3 origin, Float3 spacing,
                                      int32_t basins, bool images);

}  // namespace vesk

#pragma once
// Label interfaces with their geometry: every pair of labels that meet across a
// voxel face, and for pairs of basins the faces, area and saddle of the interface;
// the voxel count of every basin and grain.
#include <vector>

#include "grid/grid.hpp"
#include "grid/label_pair.hpp"

namespace vesk {

// The faces of one label pair within one x-row (several groups of a pair may come
// from one row; they are summed later).
struct FaceGroup {
  uint64_t key;        // pairKey of the two labels
  int32_t faces[3];    // faces whose normal is x, y, z
  float saddle;        // basins only: the largest smaller-SDF over the faces, else -1
  int64_t face;        // the face (3c + a) holding `saddle`, the smallest such index
};

struct InterfaceRecord {
  std::vector<LabelPair> contacts;  // pairs with a label <= 0, sorted
  std::vector<LabelPair> throats;   // pairs of basins, sorted
  std::vector<int64_t> faces;       // per throat
  std::vector<double> area;
  std::vector<float> radius;        // saddle height
  std::vector<double> centre;       // x y z of the saddle face
  std::vector<int64_t> saddleFace;  // its index 3c + a
  std::vector<int64_t> poreVoxels;  // per basin, label k + 1
  std::vector<int64_t> grainVoxels; // per grain, label -(k + 1)
};

namespace kernels {
// Face groups per x-row (rowOffset(r) = count), then their offsets; returns the total.
int64_t faceGroupOffsets(const ExecSpace& space, const GridGeo& g,
                         const Kokkos::View<const int32_t*, MemSpace>& labels, const LongView& rowOffset);
// Fills the groups and adds every row's runs of voxels to the per-label counts.
void faceGroups(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const int32_t*, MemSpace>& labels,
                const SdfView& sdf, const LongView& rowOffset, const Kokkos::View<FaceGroup*, MemSpace>& groups,
                const LongView& poreVoxels, const LongView& grainVoxels);
}  // namespace kernels

// `labels` holds basins 1..basins and grains -1..-grains.
InterfaceRecord labelInterfaces(const Kokkos::View<const int32_t*, MemSpace>& labels, const SdfView& sdf,
                                const GridGeo& g, Float3 origin, Float3 spacing, int32_t basins, int32_t grains);

}  // namespace vesk

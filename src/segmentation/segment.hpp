#pragma once
// Marker-controlled watershed: pore basins by steepest ascent, solid grains by
// deep-solid components flooded through the solid, compact ids for both.
#include <vector>

#include "grid/grid.hpp"

namespace vesk {

// Grain markers: solid voxels deeper than this many smallest spacings.
constexpr float kMarkerDepth = 1.5f;

// The SDF below which a voxel is a grain marker, in float32 as every stage compares it.
inline float markerThreshold(float smallestSpacing) { return smallestSpacing * -kMarkerDepth; }

struct SegmentStats {
  int floodSweeps = 0;
};

// Number of basins (labels 1..basins) and grains (labels -1..-grains).
struct LabelCounts {
  int32_t basins = 0;
  int32_t grains = 0;
};

// The numbering rule of the segmentation: basins 1.. and grains -1.., each in the flat
// order of their first voxels. `first` holds each key's first voxel (distinct), `basin`
// whether it is a basin; `label` receives each key's label.
LabelCounts numberByFirstVoxel(const std::vector<int64_t>& first, const std::vector<uint8_t>& basin,
                               std::vector<int32_t>& label);

struct SegmentOptions {
  bool peaks = false;     // return the walk's fixed points
  bool scratch = false;   // return the scratch buffer (one int32 a voxel, contents free) for reuse
  IntView labels;         // when it holds one entry per voxel, the labels are written here
  IntView solidMoves;     // when it holds one entry per voxel: each solid voxel's first move
                          // of the steepest ascent, -1 at pore voxels (see gradientWalk)
};

struct Segmentation {
  IntView labels;  // basins 1..basins, grains -1..-grains, 0 elsewhere
  IntView scratch;  // with scratch
  IntView peaks;   // with peaks: flat indices of the pore voxels whose walk ends on
                   // themselves (the SDF's pore maxima, as extract_pores finds them), in flat order
  LabelCounts counts;
  SegmentStats stats;
  int walkSettled = 0;  // every pore walk ended within this many moves (> kMaxWalkMoves: some were cut)
};

// The watershed of an SDF.
Segmentation segmentVolumeView(const ExecSpace& space, const SdfView& sdf, const GridGeo& g, Float3 spacing,
                               const SegmentOptions& options = SegmentOptions());

// Host layer: the labels of a host SDF (read in place where the runtime computes in host memory).
HostVector<int32_t> segmentVolume(const float* sdf, const GridGeo& g, Float3 spacing);

}  // namespace vesk

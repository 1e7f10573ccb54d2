#pragma once
// Marker-controlled watershed: pore basins by steepest ascent, solid grains by
// deep-solid components flooded through the solid, compact ids for both.
#include <vector>

#include "grid/grid.hpp"

namespace vesk {

// Grain markers: solid voxels deeper than this many smallest spacings.
constexpr float kMarkerDepth = 1.5f;

struct SegmentStats {
  int componentPasses = 0;
  int floodSweeps = 0;
};

// Number of basins (labels 1..basins) and grains (labels -1..-grains).
struct LabelCounts {
  int32_t basins = 0;
  int32_t grains = 0;
};

// Returns the label view "seg"; when `roots` is given it receives the walk end voxels.
IntView segmentVolumeView(const SdfView& sdf, int32_t nx, int32_t ny, int32_t nz, Float3 spacing,
                          IntView* roots = nullptr, SegmentStats* stats = nullptr, LabelCounts* counts = nullptr);

// Host layer: the SDF vector is consumed (released before the labels are copied out).
HostVector<int32_t> segmentVolume(HostVector<float>&& sdf, int32_t nx, int32_t ny, int32_t nz, Float3 spacing);

}  // namespace vesk

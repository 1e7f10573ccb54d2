#pragma once
// Deep-solid markers joined into 26-connected components by a lock-free
// union-find that lives in the label array itself (links by minimum index).
#include "grid/union_find.hpp"

namespace vesk::kernels {

// labels(v) = the first voxel of v's run of markers along x (no wrap) for a marker (SDF
// below threshold), -1 elsewhere: a union-find forest, one tree a run. The unmarked voxels
// with negative SDF (the flood's candidates) are listed in flat order, as many as
// `candidates` holds. Returns the number listed.
int64_t initMarkers(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, float threshold,
                    const IntView& labels, const IntView& candidates);
// Along the axes not in `periodicAxes` (bits x y z) nothing is joined across the grid's ends.
void cclMergeMarkers(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed,
                     unsigned periodicAxes);

}  // namespace vesk::kernels

namespace vesk {

// Joins the markers into components (labels end as each component's smallest index),
// across the grid's ends along `periodicAxes` (bits x y z), in one merge pass.
void connectMarkers(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed,
                    unsigned periodicAxes);

}  // namespace vesk

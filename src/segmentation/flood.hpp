#pragma once
// Grain flood: component labels grow one 26-neighbour layer per Jacobi sweep
// through voxels with negative SDF; where fronts meet, the smaller label wins.
#include "grid/grid.hpp"

namespace vesk::kernels {

// One sweep over the candidates: next(j) = the smallest label among the 26 neighbours
// of candidate j in `labels` (as it stood before the sweep), -1 for none or when the
// candidate is labelled already.
void floodSweep(const ExecSpace& space, const GridGeo& g, const IntView& candidates, const IntView& labels,
                const IntView& next, const FlagView& changed);

// Sweeps over the candidates (the unlabelled voxels with negative SDF, see initMarkers)
// until one labels nothing; `next` holds one entry per candidate. Returns the number of sweeps.
int floodGrains(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed,
                const IntView& candidates, const IntView& next);

// The flood on a box cut from a larger grid: `labels` holds the seeds (-1 for none) and
// its outermost layer is set to 0 first, a seed that wins every tie, so a voxel whose
// label could come from outside the box reads 0. Unlabelled voxels with negative SDF
// inside the layer are flooded. Along the axes in `periodicAxes` (bits x y z) the box is
// the whole grid: it wraps there and has no outer layer. Returns the number of sweeps.
int boxFlood(const ExecSpace& space, const GridGeo& box, const SdfView& sdf, const IntView& labels,
             unsigned periodicAxes);

}  // namespace vesk::kernels

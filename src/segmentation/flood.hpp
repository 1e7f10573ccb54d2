#pragma once
// Grain flood: component labels grow one 26-neighbour layer per Jacobi sweep
// through voxels with negative SDF; where fronts meet, the smaller label wins.
#include "grid/grid.hpp"

namespace vesk::kernels {

void floodSweep(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& read,
                const IntView& write, const FlagView& changed);

// Sweeps until one labels nothing; `labels` ends up referring to the buffer written last.
// Returns the number of sweeps.
int floodGrains(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, IntView& labels, IntView& labelsN,
                const FlagView& changed);

}  // namespace vesk::kernels

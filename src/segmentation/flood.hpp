#pragma once
// Grain flood: component labels grow one 26-neighbour layer per Jacobi sweep
// through voxels with negative SDF; where fronts meet, the smaller label wins.
#include "grid/grid.hpp"

namespace vesk::kernels {

// Unlabelled voxels with negative SDF (the only ones a sweep can label), in flat order.
IntView floodCandidates(const ExecSpace& space, const SdfView& sdf, const IntView& labels);

// One sweep over the candidates: next(j) = the smallest label among the 26 neighbours
// of candidate j in `labels` (as it stood before the sweep), -1 for none or when the
// candidate is labelled already.
void floodSweep(const ExecSpace& space, const GridGeo& g, const IntView& candidates, const IntView& labels,
                const IntView& next, const FlagView& changed);

// Sweeps until one labels nothing; returns the number of sweeps.
int floodGrains(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& labels,
                const FlagView& changed);

}  // namespace vesk::kernels

#pragma once
// Grain flood: component labels grow one 26-neighbour layer per Jacobi sweep
// through voxels with negative SDF; where fronts meet, the smaller label wins.
#include "grid/grid.hpp"

namespace vesk::kernels {

// Unlabelled voxels with negative SDF (the only ones a sweep can label): their count, and
// the list in flat order (as much of it as `candidates` holds; returns the entries filled).
int64_t floodCandidateCount(const ExecSpace& space, const SdfView& sdf, const IntView& labels);
int64_t floodCandidates(const ExecSpace& space, const SdfView& sdf, const IntView& labels, const IntView& candidates);

// One sweep over the candidates: next(j) = the smallest label among the 26 neighbours
// of candidate j in `labels` (as it stood before the sweep), -1 for none or when the
// candidate is labelled already.
void floodSweep(const ExecSpace& space, const GridGeo& g, const IntView& candidates, const IntView& labels,
                const IntView& next, const FlagView& changed);

// Sweeps until one labels nothing; returns the number of sweeps. `scratch` (any length,
// contents free) holds the working lists when they fit.
int floodGrains(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const IntView& labels,
                const FlagView& changed, const IntView& scratch);

}  // namespace vesk::kernels

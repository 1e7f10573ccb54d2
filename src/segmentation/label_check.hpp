#pragma once
// A caller's label volume summarised against its SDF before any kernel indexes by label.
#include "grid/grid.hpp"

namespace vesk {

struct LabelSummary {
  int32_t minLabel = 0;
  int32_t maxLabel = 0;
  int64_t outsidePores = 0;  // voxels with a positive label and sdf <= 0
};

namespace kernels {
LabelSummary summariseLabels(const ExecSpace& space, const LabelView& labels, const SdfView& sdf);
}

}  // namespace vesk

#pragma once
// Per-item counts turned into offsets in place.
#include "grid/grid.hpp"

namespace vesk::kernels {

// counts(i) becomes the sum of counts(0..i-1); returns the total.
int64_t exclusiveScan(const ExecSpace& space, const LongView& counts, const char* label);

}  // namespace vesk::kernels

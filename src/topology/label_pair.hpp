#pragma once
#include <cstdint>

namespace vesk {

// One adjacency row; a < b. Vectors of these go to Python as (M, 2) int32 arrays.
struct LabelPair {
  int32_t a;
  int32_t b;
};
static_assert(sizeof(LabelPair) == 8, "LabelPair is exported as two packed int32");

}  // namespace vesk

#pragma once
// Reader for a VTK ImageData file holding one raw appended float32 array.
#include <cstdint>
#include <string>
#include <vector>

#include "grid/grid.hpp"

namespace vesk {

struct SDFVolume {
  HostVector<float> voxels;  // x fastest, then y, then z
  int32_t nx = 0, ny = 0, nz = 0;
  float ox = 0, oy = 0, oz = 0;
  float sx = 0, sy = 0, sz = 0;
};

// Value of `name="..."` in the header text, or "" when absent or unterminated.
std::string vtiAttribute(const std::string& header, const std::string& name);

SDFVolume readSdfVolume(const std::string& filename);

}  // namespace vesk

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

// The opening tag of the first element `tag` (from '<' to '>'), "" when absent.
std::string vtiElement(const std::string& header, const std::string& tag, size_t from = 0);

// Value of the attribute `name` of one element's opening tag; `found` says whether it is there.
std::string elementAttribute(const std::string& element, const std::string& name, bool* found = nullptr);

// `filename` is a byte path as the OS takes it (may be any bytes but NUL).
SDFVolume readSdfVolume(const std::string& filename);

}  // namespace vesk

#pragma once
// Per-throat pressure drop with the macroscopic gradient taken along the
// pore-to-pore vector through that particular throat's periodic image.
#include <vector>

#include "pores/pore.hpp"
#include "grid/label_pair.hpp"

namespace vesk {

struct PoreAnchors {
  std::vector<double> x, y, z;  // physical centre of each pore's peak voxel
};

// Anchors from each pore's peak voxel (flat index).
PoreAnchors poreAnchors(const std::vector<int32_t>& peaks, const GridGeo& g, Float3 origin, Float3 spacing);

// With `shifts`, each throat's periodic image (x y z, in box lengths) is appended: the
// vector from pore a to pore b through the throat is b - a + shift * box.
std::vector<double> throatPressureDrop(const std::vector<LabelPair>& throats, const std::vector<double>& pressure,
                                       const std::vector<Pore>& pores, const PoreAnchors& anchors,
                                       const std::vector<double>& area, const std::vector<double>& cx,
                                       const std::vector<double>& cy, const std::vector<double>& cz, Float3 spacing,
                                       const GridGeo& g, const double grad[3], std::vector<int32_t>* shifts = nullptr);

}  // namespace vesk

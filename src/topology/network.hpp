#pragma once
// One-call extraction: pores, labels and adjacency from a single SDF upload.
#include <vector>

#include "pores/pore.hpp"
#include "topology/label_pair.hpp"

namespace vesk {

struct PoreNetwork {
  std::vector<Pore> pores;
  HostVector<int32_t> labels;
  std::vector<LabelPair> pairs;
};

// The SDF vector is read in place where the runtime computes in host memory.
PoreNetwork extractPoreNetwork(HostVector<float>&& sdf, int32_t nx, int32_t ny, int32_t nz, Float3 origin,
                               Float3 spacing);

}  // namespace vesk

#pragma once
// Pore-network flow data from a staggered (MAC) velocity/pressure field.
#include <vector>

#include "grid/label_pair.hpp"
#include "pipeline/network.hpp"
#include "pores/pore.hpp"

namespace vesk {

// One value per voxel each, read where they lie (the kernels only ever index them by voxel).
struct FlowFields {
  const double *u = nullptr, *v = nullptr, *w = nullptr, *p = nullptr;
  const double *ox = nullptr, *oy = nullptr, *oz = nullptr;  // null: every face fully open
  std::vector<HostVector<double>> copies;                     // whatever had to be copied first
};

struct NetworkFlowResult {
  std::vector<Pore> pores;  // pores[k] is label k+1
  std::vector<double> pore_pressure;
  std::vector<double> pore_residual;
  std::vector<LabelPair> throats;  // per patch, ordered by (a, b, root face)
  std::vector<double> throat_flow;
  std::vector<double> throat_area;
  std::vector<double> throat_dp;
  std::vector<int32_t> throat_shift;  // filled with a record: x y z image of each throat
};

// The SDF and the fields are read where they lie when the runtime computes in host memory:
// every index the kernels form stays in range whatever their values (the caller's arrays
// may change under a call; the result is then unspecified). With `record`, the network
// record of the same segmentation is filled as well; the SDF must then not change.
NetworkFlowResult extract_network_flow_k(const float* sdf, const GridGeo& g, Float3 origin, Float3 spacing,
                                         FlowFields&& fields, const double gradXyz[3],
                                         NetworkRecord* record = nullptr);

}  // namespace vesk

#include "flow/pressure_drop.hpp"
#include "flow/flow_rounding.hpp"

#include <cmath>

namespace vesk {

PoreAnchors poreAnchors(const std::vector<int32_t>& peaks, const GridGeo& g, Float3 origin, Float3 spacing) {
  PoreAnchors anchors;
  const size_t N = peaks.size();
  anchors.x.resize(N);
  anchors.y.resize(N);
  anchors.z.resize(N);
  for (size_t k = 0; k < N; ++k) {
    int32_t x, y, z;
    coordsOf(g, peaks[k], x, y, z);
    anchors.x[k] = double(x) * double(spacing.x) + double(origin.x);
    anchors.y[k] = double(y) * double(spacing.y) + double(origin.y);
    anchors.z[k] = double(z) * double(spacing.z) + double(origin.z);
  }
  return anchors;
}

std::vector<double> throatPressureDrop(const std::vector<LabelPair>& throats, const std::vector<double>& pressure,
                                       const std::vector<Pore>& pores, const PoreAnchors& anchors,
                                       const std::vector<double>& area, const std::vector<double>& cx,
                                       const std::vector<double>& cy, const std::vector<double>& cz, Float3 spacing,
                                       const GridGeo& g, const double grad[3], std::vector<int32_t>* shifts) {
  const double h[3] = {double(spacing.x), double(spacing.y), double(spacing.z)};
  const int32_t n[3] = {g.nx, g.ny, g.nz};
  const std::vector<double>* anc[3] = {&anchors.x, &anchors.y, &anchors.z};
  const std::vector<double>* C[3] = {&cx, &cy, &cz};

  std::vector<double> dp(throats.size());
  for (size_t m = 0; m < throats.size(); ++m) {
    const size_t a = size_t(throats[m].a - 1), b = size_t(throats[m].b - 1);
    const double centre[2][3] = {{pores[a].x, pores[a].y, pores[a].z}, {pores[b].x, pores[b].y, pores[b].z}};
    double s = 0.0;
    for (int j = 0; j < 3; ++j) {
      const double L = h[j] * double(n[j]);
      const long long nA = flowRound(((*anc[j])[b] - (*anc[j])[a]) / h[j]);
      const long long nT = flowRound((*C[j])[m] / area[m] / h[j] + kFlowCellNudge);
      const long long e = flowRound(double(nA - nT) / double(n[j]));
      const double d = (centre[1][j] - centre[0][j]) - double(e) * L;
      if (shifts) shifts->push_back(int32_t(-e));
      s += d * grad[j];
    }
    dp[m] = pressure[a] - pressure[b] - s;
  }
  return dp;
}

}  // namespace vesk

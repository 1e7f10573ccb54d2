#pragma once
// Wall measures of interface faces, from the SDF around a face. A digital wall is a
// staircase: counting its faces overstates a tilted wall's area (by up to sqrt 3) and
// a cross-section's boundary (by up to sqrt 2, 4/pi on average), which would bias every
// shape factor. Each wall face or wall crossing is instead weighted by the component of
// the wall's normal (the SDF gradient) along the step it stands for, so that the sums
// estimate the smooth wall (Cauchy-Crofton style counting): exact on walls aligned with
// the grid, unbiased on tilted planes, and additive over faces, so a merged interface's
// measure is the sum of its members'.
#include <cmath>

#include "grid/grid.hpp"


namespace vesk {

// The SDF gradient at voxel v by the Sobel operator (central differences smoothed
// 1-2-1 over the two other axes, periodic): a digital wall's SDF has normals quantised
// to few directions, which the smoothing spreads back towards the smooth wall's.
KOKKOS_INLINE_FUNCTION void sobelGradient(const GridGeo& g, const SdfView& sdf, int64_t v, const double h[3],
                                          double grad[3]) {
  int32_t x, y, z;
  coordsOf(g, v, x, y, z);
  const Block27 b = blockAround(g, x, y, z);
  double sum[3] = {0.0, 0.0, 0.0};
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j) {
      const double w = double((2 - (i < 0 ? -i : i)) * (2 - (j < 0 ? -j : j)));
      sum[0] += w * (double(sdf(b.at(1, i, j))) - double(sdf(b.at(-1, i, j))));
      sum[1] += w * (double(sdf(b.at(i, 1, j))) - double(sdf(b.at(i, -1, j))));
      sum[2] += w * (double(sdf(b.at(i, j, 1))) - double(sdf(b.at(i, j, -1))));
    }
  for (int t = 0; t < 3; ++t) grad[t] = sum[t] / (32.0 * h[t]);
}

// The SDF gradient at the centre of face (c, cn): the mean of its two voxels'.
KOKKOS_INLINE_FUNCTION void faceGradient(const GridGeo& g, const SdfView& sdf, int64_t c, int64_t cn,
                                         const double h[3], double grad[3]) {
  double other[3];
  sobelGradient(g, sdf, c, h, grad);
  sobelGradient(g, sdf, cn, h, other);
  for (int t = 0; t < 3; ++t) grad[t] = 0.5 * (grad[t] + other[t]);
}

// Wall measures are summed as integers, in units of 2^-30 of a face's weight: any
// grouping of faces (rows, workers, chunks, merged pores) then gives the same sums,
// bit for bit. A unit is 1e-9 of a voxel edge or face, far below the measure's own error.
constexpr double kWallUnit = 1073741824.0;  // 2^30
KOKKOS_INLINE_FUNCTION int64_t wallUnits(double weight) { return int64_t(weight * kWallUnit + 0.5); }

// A pore-solid face's share of the pore's wall: the wall normal's component along the
// face normal (1 where the SDF is flat), added in units to wall[a] (its area is
// wall[a] / 2^30 times the face area h_b h_c).
KOKKOS_INLINE_FUNCTION void addWallArea(const GridGeo& g, const SdfView& sdf, int64_t c, int64_t cn, int a,
                                        const double h[3], int64_t wall[3]) {
  double n[3];
  faceGradient(g, sdf, c, cn, h, n);
  const double norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  wall[a] += wallUnits(norm > 0.0 ? std::fabs(n[a]) / norm : 1.0);
}

// The wetted perimeter a face of an interface patch contributes: each of its four
// edges whose neighbour face across it (in the patch's plane) touches solid (sdf <= 0)
// is a step of the patch's boundary along the wall. A step across in-plane axis t
// stands for wall length h_u |n_t| (u the other in-plane axis, n the wall's unit
// normal within the plane), which sums to the boundary's length; the weight |n_t| is
// added in units to wetted[u] (the perimeter is the sum over u of h_u wetted[u] / 2^30).
KOKKOS_INLINE_FUNCTION void addWettedPerimeter(const GridGeo& g, const SdfView& sdf, int64_t c, int64_t cn, int a,
                                               const double h[3], int64_t wetted[3]) {
  int32_t v[3], w[3];
  coordsOf(g, c, v[0], v[1], v[2]);
  coordsOf(g, cn, w[0], w[1], w[2]);
  double n[3];
  bool haveNormal = false;
  for (int k = 1; k <= 2; ++k) {
    const int t = (a + k) % 3, u = (a + 3 - k) % 3;
    for (int s = -1; s <= 1; s += 2) {
      int d[3] = {0, 0, 0};
      d[t] = s;
      const int64_t p = flatIndex(g, v[0] + d[0], v[1] + d[1], v[2] + d[2]);
      const int64_t q = flatIndex(g, w[0] + d[0], w[1] + d[1], w[2] + d[2]);
      if (p == c || !(sdf(p) <= 0.0f || sdf(q) <= 0.0f)) continue;  // an axis one voxel long has no edge
      if (!haveNormal) {
        faceGradient(g, sdf, c, cn, h, n);
        haveNormal = true;
      }
      const double norm = std::sqrt(n[t] * n[t] + n[u] * n[u]);
      wetted[u] += wallUnits(norm > 0.0 ? std::fabs(n[t]) / norm : 1.0);
    }
  }
}

}  // namespace vesk

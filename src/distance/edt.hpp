#pragma once
// Exact Euclidean distance transforms of a two-phase image, between voxel centres, with
// anisotropic spacing and per-axis periodic wrap.
//
// Separable: one pass per axis of the lower envelope of parabolas (Felzenszwalb and
// Huttenlocher, "Distance transforms of sampled functions", 2012). A periodic axis takes
// each site's nearer image on a circular line (the site itself and the one image that can
// be nearer: a site in the upper half also stands half a period below zero, one in the
// lower half half a period above the end), so nothing is padded; a cut axis ignores what
// lies beyond the array. Lines are shared among the workers; every line is computed on its
// own, so the result does not depend on the worker count.
#include <cstdint>

#include "grid/grid.hpp"

namespace vesk {

struct DistanceGeometry {
  GridGeo g;
  double h[3] = {1.0, 1.0, 1.0};  // spacing x, y, z
  bool periodic[3] = {false, false, false};
};

// out[i] = squared distance from voxel i to the nearest voxel whose image value is
// `target` (0 for those voxels themselves; +inf when there is none). Target 2: to the
// nearest voxel of the other phase, both transforms at once (each voxel its own phase's).
void squaredDistanceTo(const ExecSpace& space, const uint8_t* image, uint8_t target, const DistanceGeometry& geo,
                       float* out);
// The same into an `out` with its own y and z pitch (`pitch`, at least nx and nx ny): voxel
// (x, y, z) at out[z pitch[1] + y pitch[0] + x].
void squaredDistanceTo(const ExecSpace& space, const uint8_t* image, uint8_t target, const DistanceGeometry& geo,
                       float* out, const int64_t pitch[2]);

// Signed distance, float32: +d to the nearest solid voxel in the pore (image 1), -d to the
// nearest pore voxel in the solid (image 0). A phase that is absent leaves the other at +-inf.
HostVector<float> signedDistance(const ExecSpace& space, const uint8_t* pore, const DistanceGeometry& geo);

// The SDF the extraction needs: exact in the pore; in the solid only whether a voxel is a
// grain marker matters, so a solid voxel gets -step when a pore voxel lies within the marker
// depth of it and -2 depth step otherwise (step: the smallest spacing). With `padHigh` the
// result has one more voxel along each axis, the extra layer solid at -step: the layer that
// keeps the basins of a cut sample from meeting across its faces.
HostVector<float> networkSdf(const ExecSpace& space, const uint8_t* pore, const DistanceGeometry& geo, bool padHigh);

// The 3x3x3 offsets (index (dz + 1) * 9 + (dy + 1) * 3 + dx + 1) within the marker depth of
// the centre: a solid voxel there next to a pore voxel is no grain marker.
void markerReach(const double h[3], bool reach[27]);

}  // namespace vesk

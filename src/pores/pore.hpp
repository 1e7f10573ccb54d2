#pragma once
// A pore: an SDF maximum with a sub-voxel centre and its inscribed radius.
#include "grid/grid.hpp"

namespace vesk {

struct Pore {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float radius = 0.0f;

  KOKKOS_DEFAULTED_FUNCTION Pore() = default;
  KOKKOS_INLINE_FUNCTION Pore(float x_, float y_, float z_, float r_) : x(x_), y(y_), z(z_), radius(r_) {}
};

// The sub-voxel offset of a peak's centre, the SDF^2-weighted mean offset of its 3x3x3
// block (NaN and non-positive values weigh nothing), and the peak's SDF as the radius.
struct PeakOffset {
  float fx = 0.0f, fy = 0.0f, fz = 0.0f, radius = 0.0f;
};

template <class SdfView>
KOKKOS_INLINE_FUNCTION PeakOffset peakOffset(const GridGeo& g, const SdfView& sdf, int32_t x, int32_t y, int32_t z) {
  const Block27 blk = blockAround(g, wrap(x, g.nx), wrap(y, g.ny), wrap(z, g.nz));
  float S = 0.0f, Sx = 0.0f, Sy = 0.0f, Sz = 0.0f;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const float s = sdf(blk.at(dx, dy, dz));
        const float m = s > 0.0f ? s : 0.0f;  // NaN weighs nothing
        const float w = m * m;
        S += w;
        Sx += w * float(dx);
        Sy += w * float(dy);
        Sz += w * float(dz);
      }
  PeakOffset o;
  if (S > 1e-6f) {
    o.fx = Sx / S;
    o.fy = Sy / S;
    o.fz = Sz / S;
  }
  o.radius = sdf(blk.at(0, 0, 0));
  return o;
}

template <class SdfView>
KOKKOS_INLINE_FUNCTION Pore poreFromPeak(const GridGeo& g, const SdfView& sdf, int32_t x, int32_t y, int32_t z,
                                         Float3 origin, Float3 spacing) {
  const int32_t X = wrap(x, g.nx), Y = wrap(y, g.ny), Z = wrap(z, g.nz);
  const PeakOffset o = peakOffset(g, sdf, X, Y, Z);
  return Pore(physical(X, o.fx, spacing.x, origin.x), physical(Y, o.fy, spacing.y, origin.y),
              physical(Z, o.fz, spacing.z, origin.z), o.radius);
}

}  // namespace vesk

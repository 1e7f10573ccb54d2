#pragma once
// One pass over all faces: throat flow, open area and centre offsets, pore residuals.
// A listed face j belongs to throat throatAt(fpar(j)) (see collectThroats). Each z-plane's
// partial sums are formed in a fixed order and added exactly (see exact_sum.hpp), so the
// totals do not depend on how the planes are shared among workers.
#include "flow/faces.hpp"
#include "grid/exact_sum.hpp"

namespace vesk {

// The MAC field on the faces (u, v, w) and, when `opennessGiven`, each face's open fraction.
struct MacFieldViews {
  FieldView u, v, w, ox, oy, oz;
  bool opennessGiven = false;
};

// The listed interface faces: face j of `list` belongs to throat throatAt(fpar(j)).
struct FaceThroats {
  FaceList list;
  LongView fpar, throatAt;
};

// Each pore's anchor (the physical centre of its peak voxel), x y z.
struct AnchorViews {
  FieldView x, y, z;
};

struct FluxAccumulators {
  FixedSumView Q, A, Cx, Cy, Cz, resid;  // zeroed
  FixedScale flow, area, offset;         // of Q and resid, of A, of Cx, Cy and Cz
};

namespace kernels {

// The accumulators' scales, from bounds on what one face adds: the largest
// |openness * velocity| over the fields, the largest openness, the face areas and the
// periods (centre offsets are nearest images).
void fluxScales(const ExecSpace& space, const GridGeo& g, const MacFieldViews& field, Float3 spacing,
                FluxAccumulators& acc);

void throatFlux(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const MacFieldViews& field,
                const FaceThroats& faces, const AnchorViews& anchors, Float3 origin, Float3 spacing,
                const FluxAccumulators& acc);

}  // namespace kernels
}  // namespace vesk

#pragma once
// One pass over all faces: throat flow, open area and centre offsets, pore residuals.
// A listed face j belongs to throat throatAt(fpar(j)) (see collectThroats). Each z-plane's
// partial sums are formed in a fixed order and added exactly (see exact_sum.hpp), so the
// totals do not depend on how the planes are shared among workers.
#include "flow/faces.hpp"
#include "grid/exact_sum.hpp"

namespace vesk {

struct FluxAccumulators {
  FixedSumView Q, A, Cx, Cy, Cz, resid;  // zeroed
  FixedScale flow, area, offset;         // of Q and resid, of A, of Cx, Cy and Cz
};

namespace kernels {

// The accumulators' scales, from bounds on what one face adds: the largest
// |openness * velocity| over the fields, the largest openness, the face areas and the
// periods (centre offsets are nearest images).
void fluxScales(const ExecSpace& space, const GridGeo& g, const FieldView& u, const FieldView& v, const FieldView& w,
                const FieldView& ox, const FieldView& oy, const FieldView& oz, bool opennessGiven, Float3 spacing,
                FluxAccumulators& acc);

void throatFlux(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const FieldView& u,
                const FieldView& v, const FieldView& w, const FieldView& ox, const FieldView& oy, const FieldView& oz,
                bool opennessGiven, const FaceList& list, const LongView& fpar, const LongView& throatAt,
                const FieldView& ancX, const FieldView& ancY, const FieldView& ancZ, Float3 origin, Float3 spacing,
                const FluxAccumulators& acc);

}  // namespace kernels
}  // namespace vesk

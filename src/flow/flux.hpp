#pragma once
// One pass over all faces: throat flow, open area and centre offsets, pore residuals.
// A listed face j belongs to throat throatAt(fpar(j)) (see collectThroats).
#include "flow/faces.hpp"

namespace vesk {

using DoubleView = Kokkos::View<double*, MemSpace>;

struct FluxAccumulators {
  DoubleView Q, A, Cx, Cy, Cz, resid;
};

namespace kernels {

void throatFlux(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const FieldView& u,
                const FieldView& v, const FieldView& w, const FieldView& ox, const FieldView& oy, const FieldView& oz,
                bool opennessGiven, const FaceList& list, const LongView& fpar, const LongView& throatAt,
                const FieldView& ancX, const FieldView& ancY, const FieldView& ancZ, Float3 origin, Float3 spacing,
                const FluxAccumulators& acc);

}  // namespace kernels
}  // namespace vesk

#pragma once
// One pass over all faces: throat flow, open area and centre offsets, pore residuals.
#include "flow/faces.hpp"

namespace vesk {

using DoubleView = Kokkos::View<double*, MemSpace>;

struct FluxAccumulators {
  DoubleView Q, A, Cx, Cy, Cz, resid;
};

namespace kernels {

void throatFlux(const ExecSpace& space, const GridGeo& g, const IntView& flowLab, const FieldView& u,
                const FieldView& v, const FieldView& w, const FieldView& ox, const FieldView& oy, const FieldView& oz,
                bool opennessGiven, const FaceList& list, const LongView& fpar,
                const Kokkos::View<const int64_t*, MemSpace>& keys,
                const Kokkos::View<const int32_t*, MemSpace>& slots, int64_t M, const FieldView& ancX,
                const FieldView& ancY, const FieldView& ancZ, Float3 origin, Float3 spacing,
                const FluxAccumulators& acc);

}  // namespace kernels
}  // namespace vesk

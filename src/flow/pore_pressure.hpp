#pragma once
// Pore pressure: the cell-centred pressure interpolated (trilinear, periodic) at
// each pore centre.
#include "flow/faces.hpp"
#include "pores/pore.hpp"

namespace vesk::kernels {

void porePressure(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const Pore*, MemSpace>& pores,
                  const FieldView& p, Float3 origin, Float3 spacing, const Kokkos::View<double*, MemSpace>& out);

}  // namespace vesk::kernels

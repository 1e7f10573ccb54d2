#pragma once
// The flow pipeline's own rounding, as its data are defined: halves go away from zero (the
// network's images round halves to even, grid/grid.hpp). Pore-to-throat offsets use it for
// the nearest image; the pressure drop counts cells and boxes with it, the throat's cell
// count nudged by kFlowCellNudge so that a centre exactly half a cell out rounds upward.
#include <cmath>

#include "grid/grid.hpp"

namespace vesk {

constexpr double kFlowCellNudge = 1e-6;

// d - round(d / L) * L. Most offsets lie well within half a period, where the quotient
// rounds to zero and subtracting zero leaves d as it is, so the division is skipped.
KOKKOS_INLINE_FUNCTION double flowNearestImage(double d, double L) {
  if (std::fabs(d) < 0.25 * L) return d;
  return d - std::round(d / L) * L;
}

// The nearest whole number, halves away from zero.
inline long long flowRound(double x) { return std::llround(x); }

}  // namespace vesk

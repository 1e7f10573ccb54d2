#pragma once
#include <vector>

#include "pores/pore.hpp"

namespace vesk {

// Fast-path capacity; a volume with more maxima is detected again with exactly enough slots.
constexpr int32_t kMaxPores = 1000000;

namespace kernels {
void detectPores(const ExecSpace& space, const GridGeo& g, const Kokkos::View<const float*, MemSpace>& sdf,
                 Float3 origin, Float3 spacing, const Kokkos::View<Pore*, MemSpace>& pores,
                 const Kokkos::View<int32_t, MemSpace>& counter, int32_t capacity);
}

std::vector<Pore> extractPoresView(const ExecSpace& space, const Kokkos::View<const float*, MemSpace>& sdf,
                                   const GridGeo& g, Float3 origin, Float3 spacing);
// The host SDF (one value per voxel of g) is read in place where the runtime computes in host memory.
std::vector<Pore> extractPores(const float* sdf, const GridGeo& g, Float3 origin, Float3 spacing);

}  // namespace vesk

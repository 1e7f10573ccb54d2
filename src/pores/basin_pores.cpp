/*
 * Finds one peak voxel for each basin and turns it into a pore centre and radius. Both entry
 * points share the peak array, where -1 means no peak yet: one fills it from the walk's fixed
 * points and scans the whole volume only if some basin is left over, the other scans for every
 * basin. The pores are computed last, from the finished peaks.
 */
#include "pores/basin_pores.hpp"

#include <cstring>
#include <stdexcept>

namespace vesk {
namespace kernels {

void basinFixedPoints(const ExecSpace& space, const LabelView& seg, const LabelView& fixedPoints,
                      const Kokkos::View<int32_t*, MemSpace>& peak) {
  const int32_t N = int32_t(peak.extent(0));
  // The array arrives uninitialised, and the later passes read -1 as still open.
  Kokkos::deep_copy(space, peak, -1);
  Kokkos::parallel_for(
      "vesk::pores::basin_peaks", Policy1D(space, 0, int64_t(fixedPoints.extent(0))), KOKKOS_LAMBDA(int64_t j) {
        const int32_t p = fixedPoints(j), l = seg(p);
        // Labels outside 1..N are dropped, which keeps the write in bounds; label 3 lands in
        // peak(2).
        if (l > 0 && l <= N) peak(l - 1) = p;
      });
  space.fence();
}

int32_t peaksMissing(const ExecSpace& space, const Kokkos::View<int32_t*, MemSpace>& peak) {
  const int32_t N = int32_t(peak.extent(0));
  int32_t missing = 0;
  Kokkos::parallel_reduce(
      "vesk::pores::basin_peaks_missing", Kokkos::RangePolicy<ExecSpace>(space, 0, N),
      KOKKOS_LAMBDA(int32_t k, int32_t& c) { c += peak(k) < 0 ? 1 : 0; }, missing);
  space.fence();
  return missing;
}

void basinHighestVoxels(const ExecSpace& space, const SdfView& sdf, const LabelView& seg,
                        const Kokkos::View<int32_t*, MemSpace>& peak) {
  const int64_t n = int64_t(sdf.extent(0));
  const int32_t N = int32_t(peak.extent(0));
  // (SDF bits, index) packed so that one 64-bit maximum picks the highest voxel;
  // positive floats order like their bit patterns.
  LongView best(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::pores::basin_peaks_best"), size_t(N));
  // Keys are never negative, so -1 loses to any voxel and survives only where none competed.
  Kokkos::deep_copy(space, best, int64_t(-1));
  Kokkos::parallel_for(
      "vesk::pores::basin_peaks_highest", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        const int32_t l = seg(i);
        // A basin that already has its peak sits out, so its fixed point is not replaced.
        if (l <= 0 || l > N || peak(l - 1) >= 0) return;
        const float s = sdf(i);
        int32_t bits;
        std::memcpy(&bits, &s, sizeof bits);
        // a basin's voxels are pore voxels, unless the SDF changed since: then any of them will do
        const int64_t key = int64_t(bits > 0 ? bits : 0) << 32;
        // The index fills the low half and settles equal SDF values: 1.0 at voxels 7 and 12 gives
        // two keys with the same upper half, and 12 wins.
        Kokkos::atomic_fetch_max(&best(l - 1), key | int64_t(i));
      });
  Kokkos::parallel_for(
      "vesk::pores::basin_peaks_fill", Kokkos::RangePolicy<ExecSpace>(space, 0, N), KOKKOS_LAMBDA(int32_t k) {
        // For a basin without voxels best is still -1, and its low half reads back as -1, so the
        // peak stays marked as missing.
        if (peak(k) < 0) peak(k) = int32_t(best(k) & 0xFFFFFFFF);
      });
  space.fence();
}

// Each peak must hold a voxel index by now; a leftover -1 has no coordinates.
void poresOfPeaks(const ExecSpace& space, const GridGeo& g, const SdfView& sdf,
                  const Kokkos::View<const int32_t*, MemSpace>& peak, Float3 origin, Float3 spacing,
                  const Kokkos::View<Pore*, MemSpace>& pores) {
  Kokkos::parallel_for(
      "vesk::pores::basin_pores", Kokkos::RangePolicy<ExecSpace>(space, 0, int32_t(peak.extent(0))),
      KOKKOS_LAMBDA(int32_t k) {
        int32_t x, y, z;
        coordsOf(g, peak(k), x, y, z);
        pores(k) = poreFromPeak(g, sdf, x, y, z, origin, spacing);
      });
  space.fence();
}

}  // namespace kernels

namespace {

// Neither array gets initial values, so the caller must write every entry before reading it.
BasinPores allocatePores(int32_t basins) {
  BasinPores r;
  r.peak = Kokkos::View<int32_t*, MemSpace>(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::pores::basin_peak"),
                                            size_t(basins));
  r.pores =
      Kokkos::View<Pore*, MemSpace>(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::pores::basin_pores"), size_t(basins));
  return r;
}

}  // namespace

BasinPores basinPores(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const LabelView& seg,
                      const LabelView& fixedPoints, int32_t basins, Float3 origin, Float3 spacing) {
  BasinPores r = allocatePores(basins);
  if (basins == 0) return r;
  kernels::basinFixedPoints(space, seg, fixedPoints, r.peak);
  if (kernels::peaksMissing(space, r.peak) > 0) kernels::basinHighestVoxels(space, sdf, seg, r.peak);
  kernels::poresOfPeaks(space, g, sdf, r.peak, origin, spacing, r.pores);
  return r;
}

BasinPores regionPores(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const LabelView& labels,
                       int32_t basins, Float3 origin, Float3 spacing) {
  BasinPores r = allocatePores(basins);
  if (basins == 0) return r;
  Kokkos::deep_copy(space, r.peak, -1);
  kernels::basinHighestVoxels(space, sdf, labels, r.peak);
  // After the scan a peak is still -1 only when no voxel carries its label; throwing here keeps -1
  // out of the pore computation.
  if (kernels::peaksMissing(space, r.peak) > 0)
    throw std::runtime_error("labels must number the pore regions 1..N with every label present");
  kernels::poresOfPeaks(space, g, sdf, r.peak, origin, spacing, r.pores);
  return r;
}

}  // namespace vesk

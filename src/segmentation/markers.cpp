#include "segmentation/markers.hpp"

#include "grid/scan.hpp"

namespace vesk::kernels {

int64_t initMarkers(const ExecSpace& space, const GridGeo& g, const SdfView& sdf, float threshold,
                    const IntView& labels, const IntView& candidates) {
  // The flood can only reach unmarked solid voxels, and the marker pass is the one that
  // knows them: they are listed here, in flat order, rather than found in a pass of their own.
  // One worker per x-row: a row is marked and its candidates counted, the rows' counts
  // become their first places, and each row lists its candidates there.
  const int64_t rows = int64_t(g.ny) * g.nz, cap = int64_t(candidates.extent(0));
  LongView first(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::segmentation::init_markers_rows"), size_t(rows));
  Kokkos::parallel_for(
      "vesk::segmentation::init_markers", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        const int64_t base = r * g.nx;
        int32_t start = -1;  // first voxel of the current run of markers
        int64_t count = 0;
        for (int32_t x = 0; x < g.nx; ++x) {
          const int64_t v = base + x;
          const float s = sdf(v);
          const bool marker = threshold > s;
          if (marker && start == -1) start = int32_t(v);
          if (!marker) start = -1;
          labels(v) = start;
          count += !marker && s < 0.0f;
        }
        first(r) = count;
      });
  space.fence();
  const int64_t total = exclusiveScan(space, first, "vesk::segmentation::init_markers_scan");
  Kokkos::parallel_for(
      "vesk::segmentation::init_markers_list", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        int64_t at = first(r);
        const int64_t end = r + 1 < rows ? first(r + 1) : total;
        const int64_t rowEnd = (r + 1) * g.nx;
        for (int64_t v = r * g.nx; v < rowEnd && at < end; ++v)
          if (labels(v) == -1 && sdf(v) < 0.0f) {
            if (at < cap) candidates(at) = int32_t(v);
            ++at;
          }
        // The SDF is read in place and read again here: if it changed since the count, the
        // row's places are still filled, with a voxel of the row, so every entry is a voxel.
        for (; at < end && at < cap; ++at) candidates(at) = int32_t(r * g.nx);
      });
  space.fence();
  return total < cap ? total : cap;
}

// One worker per x-row. Within a row each run of markers is one tree already (its
// voxels were linked to the run's first voxel before the first pass), so a run is
// joined to the markers of the four forward rows it touches, x0 - 1 .. x1 + 1 (wrapped
// along x where x is periodic), and across the x wrap to the run at x = 0: exactly the
// forward half of every voxel's 26-neighbourhood, visited once per label change instead
// of once per voxel. Along an axis that is not periodic, rows beyond the grid's end are none.
void cclMergeMarkers(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed,
                     unsigned periodicAxes) {
  const int64_t rows = int64_t(g.ny) * g.nz;
  const bool wrapX = periodicAxes & 1u, wrapY = periodicAxes & 2u, wrapZ = periodicAxes & 4u;
  Kokkos::parallel_for(
      "vesk::segmentation::merge_markers", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
        const int64_t row = r * g.nx;
        // a forward row across a closed end is none (-1)
        const bool zIn = wrapZ || z + 1 < g.nz, yDown = wrapY || y > 0, yUp = wrapY || y + 1 < g.ny;
        const int64_t zNext = int64_t(stepWrap(z, 1, g.nz)) * g.ny;
        const int64_t forward[4] = {
            zIn && yDown ? (zNext + stepWrap(y, -1, g.ny)) * g.nx : -1,
            zIn ? (zNext + y) * g.nx : -1,
            zIn && yUp ? (zNext + stepWrap(y, 1, g.ny)) * g.nx : -1,
            yUp ? (int64_t(z) * g.ny + stepWrap(y, 1, g.ny)) * g.nx : -1,
        };
        bool linked = false;
        int32_t x = 0;
        while (x < g.nx) {
          if (labels(row + x) == -1) {
            ++x;
            continue;
          }
          const int32_t x0 = x;
          while (x < g.nx && labels(row + x) != -1) ++x;
          const int32_t x1 = x - 1;
          const int32_t own = labels(row + x0);
          const int32_t from = wrapX || x0 > 0 ? x0 - 1 : x0, to = wrapX || x1 + 1 < g.nx ? x1 + 1 : x1;
          for (int f = 0; f < 4; ++f) {
            if (forward[f] < 0) continue;
            int32_t prev = -1;
            for (int32_t xx = from; xx <= to; ++xx) {
              const int32_t nb = labels(forward[f] + wrap(xx, g.nx));
              if (nb == -1 || nb == prev) continue;
              prev = nb;
              if (nb != own) linked = unite(labels, own, nb) || linked;
            }
          }
          if (wrapX && x1 == g.nx - 1 && labels(row) != -1) linked = unite(labels, own, labels(row)) || linked;
        }
        if (linked) raiseFlag(changed);
      });
  space.fence();
}

}  // namespace vesk::kernels

namespace vesk {

void connectMarkers(const ExecSpace& space, const GridGeo& g, const IntView& labels, const FlagView& changed,
                    unsigned periodicAxes) {
  // Links are never lost (see unite), so one merge pass joins every component and a
  // second pass would only confirm it. The markers already point at their runs' first
  // voxels (initMarkers): far fewer trees for the pass to join.
  Kokkos::deep_copy(changed, 0);
  kernels::cclMergeMarkers(space, g, labels, changed, periodicAxes);
  kernels::flattenRoots(space, labels, voxelCount(g));
}

}  // namespace vesk

#include "pipeline/box.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "grid/scan.hpp"
#include "grid/sort_unique.hpp"
#include "grid/staging.hpp"
#include "pores/pore.hpp"
#include "segmentation/flood.hpp"
#include "segmentation/markers.hpp"
#include "segmentation/segment.hpp"
#include "topology/frames.hpp"
#include "segmentation/walk.hpp"

namespace vesk {
namespace {

void checkBox(const GridGeo& box, unsigned periodicAxes) {
  const int32_t extent[3] = {box.nx, box.ny, box.nz};
  for (int a = 0; a < 3; ++a)
    if (!(periodicAxes & (1u << a)) && extent[a] < 3)
      throw std::runtime_error("a box must be at least 3 voxels along every axis that is not periodic");
}

}  // namespace

namespace kernels {

// A chunk voxel's key: a flooded grain's -label, else its walk key. Rows are the chunk's
// (y, z) rows, x fastest; the flood lies on the box around the chunk.
struct ChunkKeys {
  Kokkos::View<const int64_t*, MemSpace> walk;
  LabelView flood;
  int64_t boxX, boxY;
  int64_t ox, oy, oz;
  int64_t coreX, coreY;
  KOKKOS_INLINE_FUNCTION int64_t operator()(int64_t r, int64_t x) const {
    const int64_t y = r % coreY, z = r / coreY;
    const int32_t f = flood(((z + oz) * boxY + (y + oy)) * boxX + ox + x);
    return f > 0 ? -int64_t(f) : walk(r * coreX + x);
  }
};

// Runs of equal key along each row (walk ends and grains come in long runs along x).
void countKeyRuns(const ExecSpace& space, const ChunkKeys& keys, int64_t rows, const LongView& runs) {
  Kokkos::parallel_for(
      "vesk::box::key_runs_count", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        int64_t count = 0, last = 0;
        for (int64_t x = 0; x < keys.coreX; ++x) {
          const int64_t k = keys(r, x);
          count += x == 0 || k != last;
          last = k;
        }
        runs(r) = count;
      });
  space.fence();
}

void listKeyRuns(const ExecSpace& space, const ChunkKeys& keys, int64_t rows, const LongView& start,
                 const LongView& heads) {
  Kokkos::parallel_for(
      "vesk::box::key_runs_list", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        int64_t at = start(r), last = 0;
        for (int64_t x = 0; x < keys.coreX; ++x) {
          const int64_t k = keys(r, x);
          if (x == 0 || k != last) heads(at++) = k;
          last = k;
        }
      });
  space.fence();
}

// Each voxel's index among the distinct keys `table` (ascending), with each key's first
// voxel and voxel count: integer atomics, so the result is the same whatever the workers.
void indexKeyRuns(const ExecSpace& space, const ChunkKeys& keys, int64_t rows,
                  const Kokkos::View<const int64_t*, MemSpace>& table, const IntView& index, const LongView& first,
                  const LongView& counts) {
  const int64_t m = int64_t(table.extent(0));
  Kokkos::parallel_for(
      "vesk::box::key_runs_index", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        int64_t x = 0;
        while (x < keys.coreX) {
          const int64_t k = keys(r, x);
          int64_t e = x + 1;
          while (e < keys.coreX && keys(r, e) == k) ++e;
          int64_t lo = 0, hi = m - 1;  // k is in the table: it was listed
          while (lo < hi) {
            const int64_t mid = (lo + hi) / 2;
            if (table(mid) < k) lo = mid + 1; else hi = mid;
          }
          for (int64_t q = x; q < e; ++q) index(r * keys.coreX + q) = int32_t(lo);
          Kokkos::atomic_min(&first(lo), r * keys.coreX + x);
          Kokkos::atomic_add(&counts(lo), e - x);
          x = e;
        }
      });
  space.fence();
}

// Seeds of the box's voxels through the owning chunk's component table; `bad` is raised by a
// component number the owning chunk does not have.
void mapGrainSeeds(const ExecSpace& space, const GridGeo& box, const LabelView& components,
                   const Kokkos::View<const int32_t*, MemSpace>& owner, int64_t chunksX, int64_t chunksY,
                   const Kokkos::View<const int64_t*, MemSpace>& offsets, const LabelView& seeds,
                   const IntView& out, const FlagView& bad) {
  const int64_t nx = box.nx, ny = box.ny, atY = box.nx, atZ = int64_t(box.nx) + box.ny;
  Kokkos::parallel_for(
      "vesk::box::grain_seeds", Policy1D(space, 0, int64_t(box.ny) * box.nz), KOKKOS_LAMBDA(int64_t r) {
        const int64_t y = r % ny, z = r / ny;
        const int64_t row = (int64_t(owner(atZ + z)) * chunksY + owner(atY + y)) * chunksX;
        for (int64_t x = 0; x < nx; ++x) {
          const int64_t v = r * nx + x;
          const int32_t c = components(v);
          if (c == 0) {
            out(v) = -1;
            continue;
          }
          const int64_t chunk = row + owner(x);
          if (c < 0 || c > offsets(chunk + 1) - offsets(chunk)) {
            raiseFlag(bad);
            out(v) = -1;
            continue;
          }
          out(v) = seeds(offsets(chunk) + c - 1);
        }
      });
  space.fence();
}

// Components numbered by their roots (each one's smallest voxel) in flat order: rows count
// their roots, and each row numbers its own from its place in the scan.
void countRoots(const ExecSpace& space, const GridGeo& g, const IntView& parent, const LongView& roots) {
  Kokkos::parallel_for(
      "vesk::box::marker_roots_count", Policy1D(space, 0, int64_t(g.ny) * g.nz), KOKKOS_LAMBDA(int64_t r) {
        int64_t count = 0;
        for (int64_t v = r * g.nx; v < (r + 1) * g.nx; ++v) count += parent(v) == int32_t(v);
        roots(r) = count;
      });
  space.fence();
}

void numberRoots(const ExecSpace& space, const GridGeo& g, const IntView& parent, const LongView& start,
                 const IntView& number, const LongView& first) {
  Kokkos::parallel_for(
      "vesk::box::marker_roots_number", Policy1D(space, 0, int64_t(g.ny) * g.nz), KOKKOS_LAMBDA(int64_t r) {
        int64_t at = start(r);
        for (int64_t v = r * g.nx; v < (r + 1) * g.nx; ++v)
          if (parent(v) == int32_t(v)) {
            first(at) = v;
            number(v) = int32_t(++at);
          }
      });
  space.fence();
}

void labelComponents(const ExecSpace& space, int64_t n, const IntView& parent, const IntView& number) {
  Kokkos::parallel_for(
      "vesk::box::marker_labels", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t v) {
        const int32_t root = parent(v);
        parent(v) = root < 0 ? 0 : number(root);
      });
  space.fence();
}

int64_t countNegative(const ExecSpace& space, const SdfView& sdf) {
  int64_t count = 0;
  Kokkos::parallel_reduce(
      "vesk::box::negative", Policy1D(space, 0, int64_t(sdf.extent(0))),
      KOKKOS_LAMBDA(int64_t v, int64_t& c) { c += sdf(v) < 0.0f; }, count);
  return count;
}

}  // namespace kernels

HostVector<int32_t> boxWalkEnds(const float* sdfHost, const GridGeo& box, const std::vector<int64_t>& global,
                                int64_t globalNx, int64_t globalNy, unsigned periodicAxes) {
  checkBox(box, periodicAxes);
  if (global.size() != size_t(box.nx) + size_t(box.ny) + size_t(box.nz))
    throw std::runtime_error("the global coordinates must hold one entry per box x, y and z");
  ExecSpace space;
  const ProfilingRegion region("vesk::box::walk");
  const size_t n = size_t(voxelCount(box));
  const SdfView sdf = uploadView("vesk::box::sdf", sdfHost, n);
  const auto coords = uploadView("vesk::box::global", global);
  HostBacked<int32_t> ends("vesk::box::walk_ends", n);
  // Coordinates whose neighbours along their axis may lie on the outer layer or across a jump of the
  // global coordinates (a box that wraps around the grid); along a periodic axis the box is the whole
  // grid, aligned, and its wrap is the grid's own.
  std::vector<uint8_t> redo(global.size(), 0);
  const int64_t extent[3] = {box.nx, box.ny, box.nz};
  for (int a = 0, at = 0; a < 3; at += int(extent[a]), ++a) {
    if (periodicAxes & (1u << a)) continue;
    for (int64_t i = 0; i < extent[a]; ++i) {
      bool r = i < 2 || i >= extent[a] - 2;
      for (int64_t j = std::max<int64_t>(i - 1, 1); j <= std::min(i + 1, extent[a] - 1) && !r; ++j)
        r = global[size_t(at + j)] != global[size_t(at + j - 1)] + 1;
      redo[size_t(at + i)] = r ? 1 : 0;
    }
  }
  const auto redoView = uploadView("vesk::box::walk_redo", redo);
  kernels::boxWalk(space, box, sdf, coords, globalNx, globalNy, periodicAxes, redoView, ends.view());
  return ends.release();
}

BoxWalkKeys boxWalkKeys(const float* sdfHost, const GridGeo& box, const std::vector<int64_t>& global,
                        int64_t globalNx, int64_t globalNy, unsigned periodicAxes, const int32_t offset[3],
                        const int32_t core[3], int64_t outside) {
  const int32_t extent[3] = {box.nx, box.ny, box.nz};
  for (int a = 0; a < 3; ++a)
    if (offset[a] < 0 || core[a] < 1 || offset[a] + core[a] > extent[a])
      throw std::runtime_error("the inner block must lie inside the box");
  HostVector<int32_t> endsHost = boxWalkEnds(sdfHost, box, global, globalNx, globalNy, periodicAxes);
  ExecSpace space;
  const ProfilingRegion region("vesk::box::walk_keys");
  const int64_t n = int64_t(core[0]) * core[1] * core[2];
  BoxWalkKeys out;
  out.keys.resize(size_t(n));
  const auto ends = uploadView("vesk::box::walk_ends", endsHost);
  const auto coords = uploadView("vesk::box::global", global);
  const Kokkos::View<int64_t*, MemSpace, Kokkos::MemoryUnmanaged> keys(out.keys.data(), size_t(n));
  const int64_t ox = offset[0], oy = offset[1], oz = offset[2];
  const int64_t atY = box.nx, atZ = int64_t(box.nx) + box.ny;
  // an end on the outer layer (along the axes that are not periodic) is a walk that may leave the box
  bool edge[3];
  for (int a = 0; a < 3; ++a) edge[a] = !(periodicAxes & (1u << a));
  const Divisor32 byX(uint32_t(box.nx)), byY(uint32_t(box.ny));
  int32_t unsettled = 0;
  Kokkos::parallel_reduce(
      "vesk::box::walk_keys", Policy1D(space, 0, int64_t(core[1]) * core[2]),
      KOKKOS_LAMBDA(int64_t r, int32_t& open) {
        const int64_t y = r % core[1], z = r / core[1];
        const int64_t from = ((z + oz) * box.ny + (y + oy)) * box.nx + ox;
        for (int64_t x = 0; x < core[0]; ++x) {
          const int32_t e = ends(from + x);
          if (e < 0) {
            keys(r * core[0] + x) = outside;
            continue;
          }
          const uint32_t row = byX.quotient(uint32_t(e));
          const int32_t ex = int32_t(uint32_t(e) - row * uint32_t(box.nx));
          const uint32_t ez = byY.quotient(row);
          const int32_t ey = int32_t(row - ez * uint32_t(box.ny));
          if ((edge[0] && (ex == 0 || ex == box.nx - 1)) || (edge[1] && (ey == 0 || ey == box.ny - 1)) ||
              (edge[2] && (int32_t(ez) == 0 || int32_t(ez) == box.nz - 1)))
            open = 1;
          keys(r * core[0] + x) = (coords(atZ + ez) * globalNy + coords(atY + ey)) * globalNx + coords(ex);
        }
      },
      Kokkos::Max<int32_t>(unsettled));
  space.fence();
  out.settled = unsettled < 1;  // the reduction starts from the smallest int32
  for (int64_t z = 0; z < core[2]; ++z)
    for (int64_t y = 0; y < core[1]; ++y) {
      const int64_t from = ((z + oz) * box.ny + (y + oy)) * box.nx + ox;
      for (int64_t x = 0; x < core[0]; ++x)
        if (endsHost[size_t(from + x)] == int32_t(from + x)) out.maxima.insert(out.maxima.end(), {x + ox, y + oy, z + oz});
    }
  return out;
}

HostVector<int32_t> boxFloodGrains(const float* sdfHost, HostVector<int32_t>&& seeds, const GridGeo& box,
                                   unsigned periodicAxes) {
  checkBox(box, periodicAxes);
  ExecSpace space;
  const ProfilingRegion region("vesk::box::flood");
  const size_t n = size_t(voxelCount(box));
  if (seeds.size() != n) throw std::runtime_error("the seeds must hold one label per voxel");
  const SdfView sdf = uploadView("vesk::box::sdf", sdfHost, n);
  HostBacked<int32_t> labels("vesk::box::flood_labels", n);
  Kokkos::deep_copy(labels.view(), Kokkos::View<const int32_t*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(seeds.data(), n));
  seeds = HostVector<int32_t>();
  kernels::boxFlood(space, box, sdf, labels.view(), periodicAxes);
  return labels.release();
}

BoxMarkers boxMarkerComponents(const float* sdfHost, const GridGeo& box, float smallestSpacing) {
  if (!(smallestSpacing > 0.0f) || !std::isfinite(smallestSpacing))
    throw std::runtime_error("the smallest spacing must be positive and finite");
  ExecSpace space;
  const ProfilingRegion region("vesk::box::markers");
  const size_t n = size_t(voxelCount(box));
  BoxMarkers out;
  if (n == 0) return out;
  if (n >= size_t(INT32_MAX)) throw std::runtime_error("a box must hold fewer than 2^31 voxels");
  const SdfView sdf = uploadView("vesk::box::sdf", sdfHost, n);
  HostBacked<int32_t> labels("vesk::box::markers", n);
  kernels::initMarkers(space, box, sdf, markerThreshold(smallestSpacing), labels.view(), IntView());
  const FlagView changed("vesk::box::markers_changed");
  connectMarkers(space, box, labels.view(), changed, 0u);
  const int64_t rows = int64_t(box.ny) * box.nz;
  const LongView start(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::box::marker_roots"), size_t(rows));
  kernels::countRoots(space, box, labels.view(), start);
  const int64_t count = kernels::exclusiveScan(space, start, "vesk::box::marker_roots_scan");
  const IntView number(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::box::marker_numbers"), n);
  const LongView first(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::box::marker_first"), size_t(count));
  kernels::numberRoots(space, box, labels.view(), start, number, first);
  kernels::labelComponents(space, int64_t(n), labels.view(), number);
  out.first.resize(size_t(count));
  copyToHost(out.first.data(), first, size_t(count));
  out.negative = kernels::countNegative(space, sdf);
  out.labels = labels.release();
  return out;
}

HostVector<int32_t> boxFloodComponents(const float* sdfHost, const int32_t* componentsHost, const GridGeo& box,
                                       unsigned periodicAxes, const std::vector<int32_t>& owner,
                                       const int64_t chunks[3], const std::vector<int64_t>& offsets,
                                       const std::vector<int32_t>& seedsHost) {
  checkBox(box, periodicAxes);
  const int64_t extent[3] = {box.nx, box.ny, box.nz};
  if (owner.size() != size_t(extent[0] + extent[1] + extent[2]))
    throw std::runtime_error("the owners must hold one chunk index per box x, y and z");
  int64_t total = 1;
  for (int a = 0, at = 0; a < 3; at += int(extent[a]), ++a) {
    if (chunks[a] < 1 || chunks[a] > INT32_MAX)
      throw std::runtime_error("the chunks per axis must lie in 1..2^31-1");
    // the offsets hold one entry per chunk: more chunks than that cannot be (and must not overflow)
    if (total > int64_t(offsets.size()) / chunks[a])
      throw std::runtime_error("the offsets must run from 0 to the number of seeds, one entry per chunk and one more");
    total *= chunks[a];
    for (int64_t i = 0; i < extent[a]; ++i)
      if (owner[size_t(at + i)] < 0 || owner[size_t(at + i)] >= chunks[a])
        throw std::runtime_error("an owner must be a chunk index along its axis");
  }
  if (offsets.size() != size_t(total + 1) || offsets.empty() || offsets.front() != 0 ||
      offsets.back() != int64_t(seedsHost.size()))
    throw std::runtime_error("the offsets must run from 0 to the number of seeds, one entry per chunk and one more");
  for (size_t c = 1; c < offsets.size(); ++c)
    if (offsets[c] < offsets[c - 1]) throw std::runtime_error("the offsets must not decrease");
  for (int32_t seed : seedsHost)
    if (seed < 1) throw std::runtime_error("seeds must be labels >= 1");
  ExecSpace space;
  const ProfilingRegion region("vesk::box::flood");
  const size_t n = size_t(voxelCount(box));
  const SdfView sdf = uploadView("vesk::box::sdf", sdfHost, n);
  const LabelView components = uploadView("vesk::box::components", componentsHost, n);
  const auto owners = uploadView("vesk::box::owners", owner);
  const auto starts = uploadView("vesk::box::component_offsets", offsets);
  const LabelView seeds = uploadView("vesk::box::component_seeds", seedsHost);
  // the seeds are written straight into the flood's labels
  HostBacked<int32_t> labels("vesk::box::flood_labels", n);
  const FlagView bad("vesk::box::seeds_bad");
  kernels::mapGrainSeeds(space, box, components, owners, chunks[0], chunks[1], starts, seeds, labels.view(), bad);
  int32_t flagged = 0;
  Kokkos::deep_copy(flagged, bad);
  if (flagged) throw std::runtime_error("a component number exceeds the components of the chunk that owns it");
  kernels::boxFlood(space, box, sdf, labels.view(), periodicAxes);
  return labels.release();
}

BoxKeyTable boxKeyTable(const int64_t* keysHost, const int32_t* floodHost, const GridGeo& box, const int32_t offset[3],
                        const int32_t core[3]) {
  const int32_t extent[3] = {box.nx, box.ny, box.nz};
  for (int a = 0; a < 3; ++a)
    if (offset[a] < 0 || core[a] < 1 || offset[a] + core[a] > extent[a])
      throw std::runtime_error("the chunk must lie inside the box");
  ExecSpace space;
  const ProfilingRegion region("vesk::box::key_table");
  const int64_t rows = int64_t(core[1]) * core[2], n = rows * core[0];
  const kernels::ChunkKeys keys{uploadView("vesk::box::walk_keys", keysHost, size_t(n)),
                                uploadView("vesk::box::flood", floodHost, size_t(voxelCount(box))),
                                box.nx, box.ny, offset[0], offset[1], offset[2], core[0], core[1]};
  const LongView start(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::box::key_runs"), size_t(rows));
  kernels::countKeyRuns(space, keys, rows, start);
  const int64_t runs = kernels::exclusiveScan(space, start, "vesk::box::key_runs_scan");
  const LongView heads(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::box::key_heads"), size_t(runs));
  kernels::listKeyRuns(space, keys, rows, start, heads);
  BoxKeyTable out;
  out.keys.resize(size_t(runs));
  copyToHost(out.keys.data(), heads, size_t(runs));
  sortUnique(out.keys);
  const size_t m = out.keys.size();
  if (m > size_t(INT32_MAX)) throw std::runtime_error("too many distinct keys in one chunk for int32 indices");
  const auto table = uploadView("vesk::box::key_table", out.keys);
  LongView first("vesk::box::key_first", m), counts("vesk::box::key_counts", m);
  Kokkos::deep_copy(space, first, std::numeric_limits<int64_t>::max());
  HostBacked<int32_t> index("vesk::box::key_index", size_t(n));
  kernels::indexKeyRuns(space, keys, rows, table, index.view(), first, counts);
  out.first.resize(m);
  out.counts.resize(m);
  copyToHost(out.first.data(), first, m);
  copyToHost(out.counts.data(), counts, m);
  out.index = index.release();
  return out;
}

HostVector<int32_t> boxPieces(HostVector<int32_t>&& labelsHost, const GridGeo& box) {
  ExecSpace space;
  const ProfilingRegion region("vesk::box::pieces");
  const size_t n = size_t(voxelCount(box));
  if (labelsHost.size() != n) throw std::runtime_error("the labels must hold one label per voxel");
  int32_t regions = 0;
  for (int32_t l : labelsHost) regions = l > regions ? l : regions;
  const auto labels = uploadView("vesk::box::labels", labelsHost);
  Kokkos::View<uint8_t*, MemSpace> every(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::box::regions"),
                                         size_t(regions));
  Kokkos::deep_copy(space, every, uint8_t(1));
  HostBacked<int32_t> piece("vesk::box::pieces", n);
  kernels::linkPieces(space, box, labels, every, piece.view());
  return piece.release();
}

void boxPores(const float* sdfHost, const GridGeo& box, const std::vector<int64_t>& peaks,
              const std::vector<int64_t>& global, Float3 origin, Float3 spacing, std::vector<double>& centres,
              std::vector<float>& radii) {
  const size_t k = peaks.size(), n = size_t(voxelCount(box));
  if (global.size() != 3 * k) throw std::runtime_error("the global coordinates must hold x y z per peak");
  for (int64_t p : peaks)
    if (p < 0 || size_t(p) >= n) throw std::runtime_error("a peak must be a voxel of the box");
  for (int64_t c : global)
    if (c < 0 || c > int64_t(INT32_MAX)) throw std::runtime_error("global coordinates must lie in 0..2^31-1");
  ExecSpace space;
  const ProfilingRegion region("vesk::box::pores");
  const SdfView sdf = uploadView("vesk::box::sdf", sdfHost, n);
  const auto at = uploadView("vesk::box::peaks", peaks);
  const auto where = uploadView("vesk::box::peaks_global", global);
  Kokkos::View<double*, MemSpace> c(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::box::pore_centres"), 3 * k);
  Kokkos::View<float*, MemSpace> r(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::box::pore_radii"), k);
  Kokkos::parallel_for(
      "vesk::box::pores", Policy1D(space, 0, int64_t(k)), KOKKOS_LAMBDA(int64_t i) {
        const int64_t v = at(i), q = v / box.nx;
        const PeakOffset o = peakOffset(box, sdf, int32_t(v - q * box.nx), int32_t(q % box.ny), int32_t(q / box.ny));
        c(3 * i) = double(physical(int32_t(where(3 * i)), o.fx, spacing.x, origin.x));
        c(3 * i + 1) = double(physical(int32_t(where(3 * i + 1)), o.fy, spacing.y, origin.y));
        c(3 * i + 2) = double(physical(int32_t(where(3 * i + 2)), o.fz, spacing.z, origin.z));
        r(i) = o.radius;
      });
  space.fence();
  centres.resize(3 * k);
  radii.resize(k);
  copyToHost(centres.data(), c, 3 * k);
  copyToHost(radii.data(), r, k);
}

std::vector<InterfaceRow> boxInterfaces(HostVector<int32_t>&& labelsHost, const float* sdfHost, const FaceBox& box,
                                        const BoxFrameInput* frame, Float3 origin, Float3 spacing) {
  ExecSpace space;
  const size_t n = size_t(voxelCount(box.halo));
  const LabelView labels = uploadView("vesk::box::labels", labelsHost);
  const SdfView sdf = uploadView("vesk::box::sdf", sdfHost, n);
  if (!frame) return boxInterfaceRows(space, labels, sdf, box, nullptr, origin, spacing);
  std::vector<int32_t> codes(frame->roots.size());
  for (size_t k = 0; k < codes.size(); ++k) {
    const int s[3] = {frame->shifts[3 * k], frame->shifts[3 * k + 1], frame->shifts[3 * k + 2]};
    codes[k] = imageCode(s);
  }
  BoxImageFrame f{uploadView("vesk::box::pieces", frame->piece, n),
                  uploadCopy("vesk::box::piece_roots", frame->roots),
                  uploadCopy("vesk::box::piece_shifts", codes),
                  uploadCopy("vesk::box::wraps", frame->wraps),
                  uploadCopy("vesk::box::centres", frame->centres),
                  {double(box.global[0]) * spacing.x, double(box.global[1]) * spacing.y,
                   double(box.global[2]) * spacing.z}};
  return boxInterfaceRows(space, labels, sdf, box, &f, origin, spacing);
}

}  // namespace vesk

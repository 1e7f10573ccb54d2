/*
 * Builds a pore network from a distance field and attaches a flow solution to it. Segmentation
 * gives labels from 1 to N, and slot label - 1 holds a pore in the per-pore arrays. Each basin's
 * peak voxel supplies both the pore record and a double-precision anchor. A second labelling,
 * flowLab, decides which faces lie between pores; these are grouped into patches, the patches
 * become throats, and one pass over the faces sums flow, area and centre offsets. The pressure
 * drop comes last because it reads the pressures, anchors and sums made before it.
 */
#include "flow/network_flow.hpp"

#include <cmath>
#include <cstring>

#include "flow/faces.hpp"
#include "flow/flux.hpp"
#include "flow/pressure_drop.hpp"
#include "flow/throats.hpp"
#include "segmentation/segment.hpp"
#include "segmentation/walk.hpp"

namespace vesk {

namespace kernels {

// The maximum starts from its identity, the lowest int32_t, so a grid without voxels gives a
// negative result, which a test for N <= 0 also catches.
int32_t maxLabel(const ExecSpace& space, const GridGeo& g, const IntView& seg) {
  int32_t best = Kokkos::reduction_identity<int32_t>::max();
  Kokkos::parallel_reduce(
      "vesk::max_label", Policy1D(space, 0, voxelCount(g)),
      KOKKOS_LAMBDA(int64_t i, int32_t& m) {
        int64_t k = i;
        // With a nonzero shift the counter goes through coordinates so that seg is read where
        // flatIndex places the voxel; otherwise it serves as the index directly.
        if (g.shift != 0) {
          int32_t x, y, z;
          coordsOf(g, i, x, y, z);
          k = flatIndex(g, x, y, z);
        }
        const int32_t l = seg(k);
        if (l > m) m = l;
      },
      Kokkos::Max<int32_t>(best));
  space.fence();
  return best;
}

}  // namespace kernels

namespace {

template <class T>
std::vector<T> toHost(const Kokkos::View<T*, MemSpace>& view) {
  std::vector<T> out(view.extent(0));
  // An empty vector may have a null data pointer, so it is not wrapped. Otherwise the copy lands
  // straight in the vector's memory, and this form of deep_copy returns only when it has finished.
  if (!out.empty())
    Kokkos::deep_copy(Kokkos::View<T*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(out.data(), out.size()), view);
  return out;
}

template <class Vector>
FieldView upload(const char* label, const Vector& host) {
  return uploadView(label, host.data(), host.size());
}

// Peak voxel of every basin: the pore voxel whose walk ends on itself. A basin
// whose walks were all cut at the move limit has none; it takes its voxel with
// the largest SDF (ties to the larger flat index) so its centre stays inside it.
Kokkos::View<int32_t*, MemSpace> basinPeaks(const ExecSpace& space, const SdfView& sdf, const IntView& seg,
                                            const IntView& roots, int32_t N) {
  // Voxel indices are stored as int32_t below, so the grid may hold at most 2^31 voxels.
  const int64_t n = int64_t(sdf.extent(0));
  Kokkos::View<int32_t*, MemSpace> peak("nf::peak", size_t(N));
  // Zero is a valid voxel index, so -1 marks a basin whose peak is not yet known.
  Kokkos::deep_copy(peak, -1);
  Kokkos::parallel_for(
      "nf::peaks", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        // The write is not atomic: it relies on a basin having a single voxel that is its own
        // root.
        if (sdf(i) > 0.0f && roots(i) == int32_t(i)) peak(seg(i) - 1) = int32_t(i);
      });
  space.fence();

  int32_t missing = 0;
  Kokkos::parallel_reduce(
      "nf::peaks_missing", Kokkos::RangePolicy<ExecSpace>(space, 0, N),
      KOKKOS_LAMBDA(int32_t k, int32_t& c) { c += peak(k) < 0 ? 1 : 0; }, missing);
  space.fence();
  // Usually spares the second pass over the whole grid; it is needed only when some slot still
  // holds -1.
  if (missing == 0) return peak;

  // (SDF bits, index) packed so that one 64-bit maximum picks the highest voxel;
  // positive floats order like their bit patterns.
  Kokkos::View<int64_t*, MemSpace> best("nf::peak_fallback", size_t(N));
  Kokkos::deep_copy(best, int64_t(-1));
  Kokkos::parallel_for(
      "nf::peaks_fallback", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        const int32_t l = seg(i);
        if (l <= 0 || peak(l - 1) >= 0) return;
        const float s = sdf(i);
        int32_t bits;
        std::memcpy(&bits, &s, sizeof bits);
        // The SDF bits fill the high half and so decide first. For example, 1.0f at voxels 5 and 9
        // packs to 0x3F80000000000005 and 0x3F80000000000009, so voxel 9 wins, while 2.0f
        // (0x40000000) anywhere in the basin beats both.
        Kokkos::atomic_fetch_max(&best(l - 1), (int64_t(bits) << 32) | int64_t(i));
      });
  space.fence();
  Kokkos::parallel_for(
      "nf::peaks_fill", Kokkos::RangePolicy<ExecSpace>(space, 0, N), KOKKOS_LAMBDA(int32_t k) {
        if (peak(k) < 0) peak(k) = int32_t(best(k) & 0xFFFFFFFF);
      });
  space.fence();
  return peak;
}

}  // namespace

// An empty grid or one without pores returns an empty result and leaves *stats untouched. The SDF
// and the pressure must hold a value for each voxel, x running fastest.
NetworkFlowResult extract_network_flow_k(HostVector<float>&& sdfHost, const GridGeo& g, Float3 origin, Float3 spacing,
                                         FlowFields&& fields, const double grad[3], FlowStats* stats) {
  NetworkFlowResult r;
  const int64_t n = voxelCount(g);
  if (n == 0) return r;
  ExecSpace space;

  const SdfView sdf = uploadView("nf::sdf", sdfHost.data(), size_t(n));

  IntView roots;
  IntView seg = segmentVolumeView(sdf, g.nx, g.ny, g.nz, spacing, &roots);
  const int32_t N = kernels::maxLabel(space, g, seg);
  if (N <= 0) return r;

  const auto peak = basinPeaks(space, sdf, seg, roots, N);
  // Only the peak search needs the roots; this reference goes before the larger face arrays are
  // allocated.
  roots = IntView();

  Kokkos::View<Pore*, MemSpace> pores("nf::pores", size_t(N));
  Kokkos::parallel_for(
      "nf::centers", Kokkos::RangePolicy<ExecSpace>(space, 0, N), KOKKOS_LAMBDA(int32_t k) {
        const int64_t m = peak(k);
        // Unravels the flat index: with nx = 4 and ny = 3, voxel 17 is x = 1, y = 4 % 3 = 1, z =
        // 17 / 12 = 1. The plane size is formed in 64 bits.
        const int32_t x = int32_t(m % g.nx), y = int32_t((m / g.nx) % g.ny), z = int32_t(m / (int64_t(g.nx) * g.ny));
        pores(k) = poreFromPeak(g, sdf, x, y, z, origin.x, origin.y, origin.z, spacing.x, spacing.y, spacing.z);
      });
  space.fence();
  r.pores = toHost(pores);

  // One non-empty openness field switches openness on for the three axes, so a caller must give
  // all three or none.
  const bool opennessGiven = !fields.ox.empty() || !fields.oy.empty() || !fields.oz.empty();
  const auto u = upload("nf::u", fields.u), v = upload("nf::v", fields.v), w = upload("nf::w", fields.w),
             p = upload("nf::p", fields.p);
  const auto ox = upload("nf::ox", fields.ox), oy = upload("nf::oy", fields.oy), oz = upload("nf::oz", fields.oz);

  Kokkos::View<double*, MemSpace> ppres("nf::ppres", size_t(N));
  Kokkos::parallel_for(
      "nf::pore_pressure", Kokkos::RangePolicy<ExecSpace>(space, 0, N), KOKKOS_LAMBDA(int32_t k) {
        const Pore q = pores(k);
        const double X = double((q.x - origin.x) / spacing.x), Y = double((q.y - origin.y) / spacing.y),
                     Z = double((q.z - origin.z) / spacing.z);
        // Floor, unlike truncation, keeps the fractions in [0, 1) for centres below the origin: X
        // = -0.25 gives cell -1 and fx = 0.75, hence weight 0.25 on the wrapped last voxel and
        // 0.75 on voxel 0.
        const double flX = std::floor(X), flY = std::floor(Y), flZ = std::floor(Z);
        const double fx = X - flX, fy = Y - flY, fz = Z - flZ;
        auto wrapIdx = [](int64_t a, int64_t m) {
          const int64_t r = a % m;
          return r < 0 ? r + m : r;
        };
        const int64_t x0 = wrapIdx(int64_t(flX), g.nx), x1 = wrapIdx(int64_t(flX) + 1, g.nx);
        const int64_t y0 = wrapIdx(int64_t(flY), g.ny), y1 = wrapIdx(int64_t(flY) + 1, g.ny);
        const int64_t z0 = wrapIdx(int64_t(flZ), g.nz), z1 = wrapIdx(int64_t(flZ) + 1, g.nz);
        auto P = [&](int64_t xi, int64_t yi, int64_t zi) { return p((zi * g.ny + yi) * g.nx + xi); };
        ppres(k) = (1 - fx) * (1 - fy) * (1 - fz) * P(x0, y0, z0) + fx * (1 - fy) * (1 - fz) * P(x1, y0, z0) +
                   (1 - fx) * fy * (1 - fz) * P(x0, y1, z0) + fx * fy * (1 - fz) * P(x1, y1, z0) +
                   (1 - fx) * (1 - fy) * fz * P(x0, y0, z1) + fx * (1 - fy) * fz * P(x1, y0, z1) +
                   (1 - fx) * fy * fz * P(x0, y1, z1) + fx * fy * fz * P(x1, y1, z1);
      });
  space.fence();
  r.pore_pressure = toHost(ppres);

  // Flow labels and face patches.
  const int64_t F = 3 * n;
  IntView flowLab("nf::flowLab", size_t(n));
  kernels::gradientWalk(space, g, sdf, true, flowLab, seg);
  seg = IntView();
  LongView fpar("nf::fpar", size_t(F)), fpair("nf::fpair", size_t(F));
  FlowStats st;
  {
    // The grouping's work arrays live only in this block, so they are released before the throat
    // table is built.
    LongView fccl("nf::fccl", size_t(F));
    FaceFlagView fcore("nf::fcore", size_t(F));
    FlagView fchanged("nf::fchanged");
    kernels::faceInit(space, g, flowLab, sdf, ox, oy, oz, opennessGiven, fcore, fccl, fpair);
    st.groupingPasses = groupFaces(space, g, fccl, fpair, fcore, fchanged);
    // Order matters: core faces get their patch roots first, film components then attach to those
    // roots, and only afterwards can the film faces, pending until then, take their labels.
    kernels::faceLabelCore(space, F, fccl, fcore, fpar);
    kernels::filmAttach(space, g, fpar, fpair, fcore, fccl);
    kernels::faceLabelFilm(space, F, fccl, fcore, fpar);
  }
  if (stats) *stats = st;

  ThroatTable table = collectThroats(space, F, fpar, fpair);
  fpair = LongView();
  // The order of these pairs fixes the throat numbering that the per-throat arrays below share.
  r.throats = table.pairs;
  const int64_t M = int64_t(r.throats.size());

  // Anchors: the physical centre of each pore's peak voxel.
  PoreAnchors anchors;
  {
    const std::vector<int32_t> peaks = toHost(peak);
    anchors.x.resize(size_t(N));
    anchors.y.resize(size_t(N));
    anchors.z.resize(size_t(N));
    for (int32_t k = 0; k < N; ++k) {
      const int64_t m = peaks[size_t(k)];
      const int64_t x = m % g.nx, y = (m / g.nx) % g.ny, z = m / (int64_t(g.nx) * g.ny);
      // Both factors are widened before multiplying, so the anchor does not pick up
      // single-precision rounding as the index grows.
      anchors.x[size_t(k)] = double(x) * double(spacing.x) + double(origin.x);
      anchors.y[size_t(k)] = double(y) * double(spacing.y) + double(origin.y);
      anchors.z[size_t(k)] = double(z) * double(spacing.z) + double(origin.z);
    }
  }
  const auto ancX = upload("nf::ancX", anchors.x);
  const auto ancY = upload("nf::ancY", anchors.y);
  const auto ancZ = upload("nf::ancZ", anchors.z);

  // Kokkos zero-fills views created with just a label and size, and the sums depend on that start.
  FluxAccumulators acc{DoubleView("nf::Q", size_t(M)),  DoubleView("nf::A", size_t(M)),
                       DoubleView("nf::Cx", size_t(M)), DoubleView("nf::Cy", size_t(M)),
                       DoubleView("nf::Cz", size_t(M)), DoubleView("nf::resid", size_t(N))};
  kernels::throatFlux(space, g, flowLab, u, v, w, ox, oy, oz, opennessGiven, fpar, table.keys, table.slots, M, ancX,
                      ancY, ancZ, origin, spacing, acc);

  // Flow is positive from the lower-numbered pore towards the higher-numbered one.
  r.throat_flow = toHost(acc.Q);
  r.throat_area = toHost(acc.A);
  r.pore_residual = toHost(acc.resid);
  // These are offsets from the lower-numbered pore's anchor summed with area weights, not yet
  // divided by the area, which is why throat_area is passed along with them.
  const std::vector<double> cx = toHost(acc.Cx), cy = toHost(acc.Cy), cz = toHost(acc.Cz);
  r.throat_dp = throatPressureDrop(r.throats, r.pore_pressure, r.pores, anchors, r.throat_area, cx, cy, cz, spacing,
                                   g, grad);
  return r;
}

}  // namespace vesk

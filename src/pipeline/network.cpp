#include "pipeline/network.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "grid/cancel.hpp"
#include "grid/staging.hpp"
#include "pores/basin_pores.hpp"
#include "segmentation/label_check.hpp"
#include "segmentation/segment.hpp"
#include "topology/adjacency.hpp"

namespace vesk {

// Full-grid buffers at the peak (the segmentation's), above the caller's SDF: the labels
// (whose memory is handed to the caller), one int32 scratch buffer and, during the walk,
// the list of open walks (half a byte): 8.5 bytes a voxel.
// The SDF is read where it lies: every index the kernels form stays in range whatever its values.
PoreNetwork extractPoreNetwork(const float* sdfHost, const GridGeo& g, Float3 origin, Float3 spacing) {
  PoreNetwork net;
  const int64_t n = voxelCount(g);
  if (n == 0) return net;
  ExecSpace space;
  const ProfilingRegion region("vesk::extract_pore_network");
  const SdfView sdf = uploadView("vesk::network::sdf", sdfHost, size_t(n));
  HostBacked<int32_t> labels("vesk::segmentation::labels", size_t(n));
  SegmentOptions options;
  options.peaks = true;
  options.scratch = true;  // the pair collection's workspace
  options.labels = labels.view();
  Segmentation s = segmentVolumeView(space, sdf, g, spacing, options);
  checkCancel();
  Kokkos::View<Pore*, MemSpace> pores(Kokkos::view_alloc(Kokkos::WithoutInitializing, "vesk::network::pores"),
                                      s.peaks.extent(0));
  kernels::poresOfPeaks(space, g, sdf, s.peaks, origin, spacing, pores);
  net.pores = toHost(pores);
  net.pairs = labelPairs(space, s.labels, g.nx, g.ny, g.nz, s.scratch);
  s = Segmentation();
  net.labels = labels.release();
  return net;
}

void recordPores(NetworkRecord& rec, const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const LabelView& seg,
                 const LabelView& fixedPoints, int32_t basins, Float3 origin, Float3 spacing,
                 Kokkos::View<int32_t*, MemSpace>* peakView) {
  const BasinPores bp = basinPores(space, g, sdf, seg, fixedPoints, basins, origin, spacing);
  rec.pores = toHost(bp.pores);
  rec.peaks = toHost(bp.peak);
  if (peakView) *peakView = bp.peak;
}

void recordInterfaces(NetworkRecord& rec, const ExecSpace& space, const GridGeo& g, const SdfView& sdf,
                      const LabelView& seg, Float3 origin, Float3 spacing, int32_t basins, int32_t grains) {
  rec.interfaces = labelInterfaces(space, seg, sdf, g, origin, spacing, basins, grains);
}

// Full-grid buffers at the peak (the segmentation's): the SDF copy and two int32 views
// (the scratch, and the labels, which are written into the host vector handed back).
namespace {

NetworkRecord recordOfSdf(const HostVector<float>& sdfHost, const GridGeo& g, Float3 origin, Float3 spacing) {
  NetworkRecord rec;
  if (sdfHost.empty()) return rec;
  ExecSpace space;
  const ProfilingRegion region("vesk::network_record");
  const SdfView sdf = uploadView("vesk::network::sdf", sdfHost);
  HostBacked<int32_t> labels("vesk::segmentation::labels", sdfHost.size());
  SegmentOptions options;
  options.peaks = true;
  options.labels = labels.view();
  Segmentation s = segmentVolumeView(space, sdf, g, spacing, options);
  checkCancel();
  recordPores(rec, space, g, sdf, s.labels, s.peaks, s.counts.basins, origin, spacing);
  recordInterfaces(rec, space, g, sdf, s.labels, origin, spacing, s.counts.basins, s.counts.grains);
  s = Segmentation();
  rec.labels = labels.release();
  return rec;
}

}  // namespace

NetworkRecord extractNetworkRecord(HostVector<float>&& sdfHost, const GridGeo& g, Float3 origin, Float3 spacing) {
  return recordOfSdf(sdfHost, g, origin, spacing);
}

// Full-grid buffers at the peak: the image (the caller's), the SDF handed back, the
// transform's squared distances while the SDF is made, then the segmentation's.
ImageNetwork extractNetworkRecordOfImage(const uint8_t* pore, const DistanceGeometry& geo, bool padHigh) {
  ImageNetwork out;
  const int p = padHigh ? 1 : 0;
  out.grid = GridGeo{geo.g.nx + p, geo.g.ny + p, geo.g.nz + p};
  const ProfilingRegion region("vesk::network_record_of_image");
  // Distances are stored squared in float32: a spacing for which the box's diagonal would overflow
  // there leaves infinities the segmentation cannot rank (an SDF handed in with them is refused).
  double diagonal2 = 0.0;
  const int32_t ext[3] = {geo.g.nx, geo.g.ny, geo.g.nz};
  for (int a = 0; a < 3; ++a) diagonal2 += (double(ext[a]) * geo.h[a]) * (double(ext[a]) * geo.h[a]);
  if (!(diagonal2 < double(std::numeric_limits<float>::max())))
    throw std::invalid_argument("spacing_zyx is too large for this image: its distances overflow float32");
  // one phase alone has no distance field (every value infinite): refused before any work
  const ExecSpace space;
  const int64_t n = voxelCount(geo.g);
  int64_t pores = 0;
  Kokkos::parallel_reduce(
      "vesk::network_record_of_image::phases", Policy1D(space, 0, n),
      KOKKOS_LAMBDA(int64_t i, int64_t& c) { c += pore[i] != 0; }, pores);
  if (pores == 0 || pores == n) throw std::invalid_argument("the image must contain both phases (pore = 1 and solid = 0)");
  const auto t0 = std::chrono::steady_clock::now();
  out.sdf = networkSdf(space, pore, geo, padHigh);
  checkCancel();
  const auto t1 = std::chrono::steady_clock::now();
  const Float3 spacing{float(geo.h[0]), float(geo.h[1]), float(geo.h[2])};
  out.record = recordOfSdf(out.sdf, out.grid, Float3{0.0f, 0.0f, 0.0f}, spacing);
  out.sdfSeconds = std::chrono::duration<double>(t1 - t0).count();
  out.extractSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  return out;
}

namespace {

// A caller's SDF and label volume on the runtime, the labels checked before anything is
// sized or indexed by label. The host buffers must outlive the views.
struct GivenLabels {
  SdfView sdf;
  LabelView labels;
  LabelCounts counts;
};

LabelCounts checkedLabels(const ExecSpace& space, const LabelView& labels, const SdfView& sdf, int64_t n);

GivenLabels givenLabels(const ExecSpace& space, const HostVector<float>& sdfHost, const HostVector<int32_t>& labelsHost,
                        const GridGeo& g) {
  GivenLabels in{uploadView("vesk::network::sdf", sdfHost), uploadView("vesk::network::labels", labelsHost), {}};
  in.counts = checkedLabels(space, in.labels, in.sdf, voxelCount(g));
  return in;
}

LabelCounts checkedLabels(const ExecSpace& space, const LabelView& labels, const SdfView& sdf, int64_t n) {
  const LabelSummary s = kernels::summariseLabels(space, labels, sdf);
  if (int64_t(s.maxLabel) > n || -int64_t(s.minLabel) > n)
    throw std::runtime_error("labels must number the pore regions 1..N and the grains -1..-G, each at most the "
                             "voxel count");
  if (s.outsidePores > 0) throw std::runtime_error("labels > 0 must lie in the pore space (sdf > 0)");
  return LabelCounts{s.maxLabel > 0 ? s.maxLabel : 0, s.minLabel < 0 ? -s.minLabel : 0};
}

}  // namespace

// Full-grid buffers: the copies of the caller's SDF and labels (4 + 4 bytes a voxel), read
// in place by the kernels and the labels handed back; the interfaces add per-row tables
// and one group per row and label pair, not per voxel.
NetworkRecord networkRecordOfLabels(HostVector<float>&& sdfHost, HostVector<int32_t>&& labelsHost, const GridGeo& g,
                                    Float3 origin, Float3 spacing) {
  NetworkRecord rec;
  if (sdfHost.empty()) return rec;
  ExecSpace space;
  const ProfilingRegion region("vesk::network_record_of_labels");
  const auto [sdf, labels, counts] = givenLabels(space, sdfHost, labelsHost, g);
  const BasinPores bp = regionPores(space, g, sdf, labels, counts.basins, origin, spacing);
  rec.pores = toHost(bp.pores);
  rec.peaks = toHost(bp.peak);
  rec.interfaces = labelInterfaces(space, labels, sdf, g, origin, spacing, counts.basins, counts.grains);
  rec.labels = std::move(labelsHost);  // moving keeps the buffer (and so the view) valid
  return rec;
}

// Full-grid buffers: the SDF and label copies (4 + 4 bytes a voxel) and the pieces of the
// region frames (4 bytes a voxel); the interfaces add per-row tables only.
ThroatImages throatImages(HostVector<float>&& sdfHost, HostVector<int32_t>&& labelsHost, const std::vector<int64_t>& peaks,
                          const std::vector<double>& centres, const GridGeo& g, Float3 origin, Float3 spacing) {
  ThroatImages out;
  if (sdfHost.empty()) return out;
  ExecSpace space;
  const ProfilingRegion region("vesk::throat_images");
  const auto [sdf, labels, counts] = givenLabels(space, sdfHost, labelsHost, g);
  const int64_t n = voxelCount(g);
  if (peaks.size() != size_t(counts.basins)) throw std::runtime_error("pore_peak must hold one voxel per label 1..N");
  for (size_t k = 0; k < peaks.size(); ++k)
    if (peaks[k] < 0 || peaks[k] >= n || labelsHost[size_t(peaks[k])] != int32_t(k + 1))
      throw std::runtime_error("pore_peak[k] must be a voxel of label k + 1");
  if (centres.size() != 3 * peaks.size()) throw std::runtime_error("pore_centre must be (N, 3) for the labels 1..N");
  for (double v : centres)
    if (!std::isfinite(v)) throw std::runtime_error("pore_centre values must be finite");
  const RegionFrames frames = regionFrames(space, g, labels, peaks);
  const ImageFrame frame{frames.piece,
                         frames.roots,
                         frames.shiftCode,
                         uploadCopy("vesk::network::pieces_wraps", frames.wraps),
                         uploadCopy("vesk::network::centres", centres),
                         {double(g.nx) * spacing.x, double(g.ny) * spacing.y, double(g.nz) * spacing.z}};
  out.throats = labelInterfaces(space, labels, sdf, g, origin, spacing, counts.basins, counts.grains, &frame);
  out.wraps = frames.wraps;
  return out;
}

}  // namespace vesk

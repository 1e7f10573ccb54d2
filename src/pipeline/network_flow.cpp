#include "pipeline/network_flow.hpp"

#include <optional>

#include "flow/faces.hpp"
#include "flow/flux.hpp"
#include "flow/pore_pressure.hpp"
#include "flow/pressure_drop.hpp"
#include "flow/throats.hpp"
#include "grid/cancel.hpp"
#include "grid/staging.hpp"
#include "segmentation/segment.hpp"
#include "segmentation/walk.hpp"

namespace vesk {

// Full-grid buffers at the peak (face grouping), in bytes a voxel, above the caller's
// arrays (read where they lie): the flow labels (4), a kind byte for each of the voxel's 3
// faces (3) and its faces' offset in the list's x-row (4): 11, plus 25 bytes for each
// interface face (about one face in eight) and 8 for each film face, plus the record's host
// labels (4) when one is asked for. The walks before it peak no higher: the segmentation's
// (walk ends, scratch, the solid voxels' moves, 12.5), then the flow walk's (labels, flow
// labels, two walk buffers, 16.5). Callers that copy the SDF first (other layouts, or a
// record) add its 4.
NetworkFlowResult extract_network_flow_k(const float* sdfHost, const GridGeo& g, Float3 origin, Float3 spacing,
                                         FlowFields&& fields, const double grad[3], NetworkRecord* record) {
  NetworkFlowResult r;
  const int64_t n = voxelCount(g);
  if (n == 0) return r;
  ExecSpace space;
  const ProfilingRegion region("vesk::flow::network_flow");

  const SdfView sdf = uploadView("vesk::flow::sdf", sdfHost, size_t(n));

  SegmentOptions options;
  options.peaks = true;
  // the segmentation's walk finds the solid voxels' moves on the way: the flow walk starts from them
  options.solidMoves = freshView<int32_t>("vesk::flow::solid_moves", size_t(n));
  // with a record the labels are written straight into the host vector it hands back
  std::optional<HostBacked<int32_t>> hostLabels;
  if (record) {
    hostLabels.emplace("vesk::segmentation::labels", size_t(n));
    options.labels = hostLabels->view();
  }
  Segmentation s = segmentVolumeView(space, sdf, g, spacing, options);
  IntView fixedPoints = s.peaks, seg = s.labels;
  const LabelCounts counts = s.counts;
  const int walkSettled = s.walkSettled;
  s = Segmentation();
  checkCancel();
  const int32_t N = counts.basins;
  NetworkRecord local;
  NetworkRecord& rec = record ? *record : local;
  Kokkos::View<int32_t*, MemSpace> peak;
  recordPores(rec, space, g, sdf, seg, fixedPoints, N, origin, spacing, &peak);
  fixedPoints = IntView();
  if (record) recordInterfaces(rec, space, g, sdf, seg, origin, spacing, counts.basins, counts.grains);
  if (N <= 0) {
    seg = IntView();
    if (record) rec.labels = hostLabels->release();
    return r;
  }
  r.pores = rec.pores;
  const auto pores = uploadCopy("vesk::flow::pores", r.pores);

  const bool opennessGiven = fields.ox && fields.oy && fields.oz;
  const size_t nf = size_t(n), no = opennessGiven ? nf : 0;
  const auto u = uploadView("vesk::flow::u", fields.u, nf), v = uploadView("vesk::flow::v", fields.v, nf),
             w = uploadView("vesk::flow::w", fields.w, nf), p = uploadView("vesk::flow::p", fields.p, nf);
  const auto ox = uploadView("vesk::flow::ox", fields.ox, no), oy = uploadView("vesk::flow::oy", fields.oy, no),
             oz = uploadView("vesk::flow::oz", fields.oz, no);

  Kokkos::View<double*, MemSpace> ppres("vesk::flow::ppres", size_t(N));
  kernels::porePressure(space, g, pores, p, origin, spacing, ppres);
  r.pore_pressure = toHost(ppres);

  // Flow labels and face patches.
  const int64_t F = 3 * n;
  const IntView flowLab = freshView<int32_t>("vesk::flow::labels", size_t(n));
  kernels::gradientWalk(space, g, sdf, flowLab, seg, walkSettled, options.solidMoves);
  seg = IntView();
  options.solidMoves = IntView();  // the last handle of the flow walk's first buffer
  if (record) rec.labels = hostLabels->release();
  checkCancel();
  FaceList faces;
  LongView fpar, par;
  {
    const FaceFlagView kind = freshView<uint8_t>("vesk::flow::face_kind", size_t(F));
    const LongView rows = freshView<int64_t>("vesk::flow::face_rows", size_t(g.ny) * size_t(g.nz));
    kernels::faceInit(space, g, flowLab, sdf, ox, oy, oz, opennessGiven, kind, rows);
    faces = listFaces(space, g, kind, rows, flowLab);
    par = freshView<int64_t>("vesk::flow::face_parents", size_t(faces.count));
    fpar = freshView<int64_t>("vesk::flow::fpar", size_t(faces.count));
    // fpar is free until the core faces are labelled: it holds the film marks' flags
    const FilmMarks marks{fpar, freshView<int64_t>("vesk::flow::film_marks", size_t(faces.filmCount)),
                          Kokkos::View<int64_t, MemSpace>("vesk::flow::film_marks_count")};
    groupFaces(space, g, faces, par, marks);
    kernels::faceLabelCore(space, faces, par, fpar);
    kernels::filmAttach(space, g, faces, par, marks, fpar);
    kernels::faceLabelFilm(space, faces, par, fpar);
  }
  checkCancel();

  // The parents are done with: their entries at patch roots now map roots to throats.
  const LongView throatAt = par;
  r.throats = collectThroats(space, faces, fpar, throatAt);
  const int64_t M = int64_t(r.throats.size());

  // Anchors: the physical centre of each pore's peak voxel.
  const PoreAnchors anchors = poreAnchors(rec.peaks, g, origin, spacing);
  const auto ancX = uploadView("vesk::flow::anchor_x", anchors.x);
  const auto ancY = uploadView("vesk::flow::anchor_y", anchors.y);
  const auto ancZ = uploadView("vesk::flow::anchor_z", anchors.z);

  FluxAccumulators acc{FixedSumView("vesk::flow::throat_flow", size_t(M)),  FixedSumView("vesk::flow::throat_area", size_t(M)),
                       FixedSumView("vesk::flow::offset_x", size_t(M)), FixedSumView("vesk::flow::offset_y", size_t(M)),
                       FixedSumView("vesk::flow::offset_z", size_t(M)), FixedSumView("vesk::flow::resid", size_t(N)),
                       {}, {}, {}};
  const MacFieldViews field{u, v, w, ox, oy, oz, opennessGiven};
  kernels::fluxScales(space, g, field, spacing, acc);
  kernels::throatFlux(space, g, flowLab, field, FaceThroats{faces, fpar, throatAt}, AnchorViews{ancX, ancY, ancZ},
                      origin, spacing, acc);

  r.throat_flow = fixedSumsToHost(acc.Q, acc.flow);
  r.throat_area = fixedSumsToHost(acc.A, acc.area);
  r.pore_residual = fixedSumsToHost(acc.resid, acc.flow);
  const std::vector<double> cx = fixedSumsToHost(acc.Cx, acc.offset), cy = fixedSumsToHost(acc.Cy, acc.offset),
                            cz = fixedSumsToHost(acc.Cz, acc.offset);
  r.throat_dp = throatPressureDrop(r.throats, r.pore_pressure, r.pores, anchors, r.throat_area, cx, cy, cz, spacing,
                                   g, grad, record ? &r.throat_shift : nullptr);
  return r;
}

}  // namespace vesk

// The _vesk extension module: registration, thin bindings over the pipelines.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "io/vti.hpp"
#include "module/docstrings.hpp"
#include "module/export.hpp"
#include "module/intake.hpp"
#include "module/runtime.hpp"
#include "module/teardown.hpp"
#include "pores/detect.hpp"
#include "segmentation/segment.hpp"
#include "topology/adjacency.hpp"
#include "pipeline/network.hpp"
#include "pipeline/network_flow.hpp"
#include "pipeline/box.hpp"
#include "flow/stokes.hpp"
#include "distance/edt.hpp"
#include "topology/frames.hpp"
#include "topology/merge_groups.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vesk {
namespace {

struct SDFReader {};


using PoreList = nb::typed<nb::list, Pore>;

PoreList poreList(const std::vector<Pore>& pores) {
  nb::list out;
  for (const Pore& p : pores) out.append(nb::cast(p));
  return nb::borrow<PoreList>(out);
}

// Any path the OS takes: str (file system encoding), bytes or os.PathLike; not one with a NUL.
std::string osPath(nb::handle path, const char* function, const char* signature) {
  nb::module_ os = nb::module_::import_("os");
  if (!nb::isinstance<nb::str>(path) && !nb::isinstance<nb::bytes>(path) &&
      !nb::isinstance(path, os.attr("PathLike"))) {
    const std::string type = nb::cast<std::string>(nb::type_name(path.type()));
    throw nb::type_error((std::string(function) + "(): incompatible function arguments. The following argument types "
                          "are supported:\n    1. " + signature + "\n\nInvoked with types: " + type).c_str());
  }
  nb::bytes raw = nb::borrow<nb::bytes>(os.attr("fsencode")(path));
  std::string out(raw.c_str(), raw.size());
  if (out.find('\0') != std::string::npos) throw nb::value_error("the path contains a NUL byte");
  return out;
}

nb::tuple readVti(nb::handle path) {
  const std::string filename = osPath(path, "read_vti", "read_vti(arg: str, /) -> tuple");
  std::unique_ptr<SDFVolume> vol;
  {
    nb::gil_scoped_release release;  // file reading needs neither Python nor the runtime
    vol = std::make_unique<SDFVolume>(readSdfVolume(filename));
  }
  const float ox = vol->ox, oy = vol->oy, oz = vol->oz, sx = vol->sx, sy = vol->sy, sz = vol->sz;
  const size_t shape[3] = {size_t(vol->nz), size_t(vol->ny), size_t(vol->nx)};
  float* data = vol->voxels.data();
  auto sdf = detail::adoptHolder<float>(vol.release(), data, {shape[0], shape[1], shape[2]}, nullptr);
  nb::list origin, spacing;
  for (float v : {oz, oy, ox}) origin.append(double(v));
  for (float v : {sz, sy, sx}) spacing.append(double(v));
  return nb::make_tuple(sdf, origin, spacing);
}

// Runs a computation on the runtime thread; Ctrl-C while waiting raises KeyboardInterrupt.
void compute(const std::function<void()>& job) {
  if (!runOnRuntime(job)) throw nb::python_error();
}

PoreList extractPoresPy(const SdfArray& sdf, const std::vector<double>& origin_zyx,
                        const std::vector<double>& spacing_zyx) {
  std::vector<Pore> pores;
  compute([&] {
    const SdfInput in = sdf_in_place(sdf);
    const Float3 origin = originTriple(origin_zyx), spacing = spacingTriple(spacing_zyx);
    pores = extractPores(in.data, in.geo, origin, spacing);
  });
  return poreList(pores);
}

nb::ndarray<nb::numpy, int32_t> segmentVolumePy(const SdfArray& sdf, const std::vector<double>& spacing_zyx) {
  GridGeo g{};
  HostVector<int32_t> labels;
  compute([&] {
    const SdfInput in = sdf_in_place(sdf);
    const Float3 spacing = spacingTriple(spacing_zyx);
    g = in.geo;
    labels = segmentVolume(in.data, g, spacing);
  });
  if (int64_t(labels.size()) != voxelCount(g))
    throw std::runtime_error("internal: segmentation size does not match the grid");
  return adoptLabelVolume(std::move(labels), g.nx, g.ny, g.nz);
}

nb::ndarray<nb::numpy, int32_t> extractTopologyPy(const AnyArray& seg, std::optional<std::vector<int32_t>> shape_zyx) {
  requireRuntime();
  int64_t nz = 0, ny = 0, nx = 0;
  if (seg.ndim() == 3) {
    nz = int64_t(seg.shape(0));
    ny = int64_t(seg.shape(1));
    nx = int64_t(seg.shape(2));
    if (shape_zyx && (shape_zyx->size() != 3 || (*shape_zyx)[0] != nz || (*shape_zyx)[1] != ny ||
                      (*shape_zyx)[2] != nx))
      throw std::runtime_error("shape_zyx does not match the (Nz,Ny,Nx) segmentation");
  } else if (seg.ndim() != 1) {
    throw std::runtime_error("segmentation must be (Nz,Ny,Nx) or flat");
  } else {
    if (!shape_zyx) throw std::runtime_error("a flat segmentation needs shape_zyx = (Nz, Ny, Nx)");
    const auto& s = *shape_zyx;
    if (s.size() != 3 || s[0] < 0 || s[1] < 0 || s[2] < 0)
      throw std::runtime_error("shape_zyx must be (Nz, Ny, Nx)");
    nz = s[0];
    ny = s[1];
    nx = s[2];
    int64_t product = 0;  // extents up to 2^31 each: the product can overflow
    if (__builtin_mul_overflow(nz, ny, &product) || __builtin_mul_overflow(product, nx, &product) ||
        product != int64_t(seg.shape(0)))
      throw std::runtime_error("segmentation length does not match shape_zyx");
  }
  const int64_t n = int64_t(seg.size());
  if (n >= (int64_t(1) << 31))
    throw std::runtime_error("segmentation is too large: the grid must hold fewer than 2^31 voxels");
  std::vector<LabelPair> pairs;
  compute([&] {
    const HostVector<int32_t> labels = integer_labels(seg, "segmentation");
    pairs = extractTopology(labels.data(), n, int32_t(nx), int32_t(ny), int32_t(nz));
  });
  return adoptAsArray(std::move(pairs));
}

nb::tuple extractPoreNetworkPy(const SdfArray& sdf, const std::vector<double>& origin_zyx,
                               const std::vector<double>& spacing_zyx) {
  GridGeo g{};
  PoreNetwork net;
  compute([&] {
    const SdfInput in = sdf_in_place(sdf);
    const Float3 spacing = spacingTriple(spacing_zyx), origin = originTriple(origin_zyx);
    g = in.geo;
    net = extractPoreNetwork(in.data, g, origin, spacing);
  });
  auto connections = adoptAsArray(std::move(net.pairs));
  if (int64_t(net.labels.size()) != voxelCount(g))
    throw std::runtime_error("internal: segmentation size does not match the grid");
  auto segmentation = adoptLabelVolume(std::move(net.labels), g.nx, g.ny, g.nz);
  PoreList pores = poreList(net.pores);
  return nb::make_tuple(pores, segmentation, connections);
}

struct FlowIntake {
  SdfInput in;
  Float3 origin, spacing;
  double grad[3];
  FlowFields fields;
};

// The SDF is read in place unless a record is asked for too (its interfaces read the SDF
// again and must see the values the segmentation saw).
FlowIntake flowIntake(const SdfArray& sdf, const std::vector<double>& origin_zyx,
                      const std::vector<double>& spacing_zyx, const FieldArray& u, const FieldArray& v,
                      const FieldArray& w, const FieldArray& p, const std::optional<FieldArray>& ox,
                      const std::optional<FieldArray>& oy, const std::optional<FieldArray>& oz,
                      const std::vector<double>& grad_p_zyx, bool withRecord) {
  FlowIntake f{withRecord ? sdf_to_vector(sdf) : sdf_in_place(sdf), {}, {}, {}, {}};
  const bool anyOpen = ox || oy || oz;
  if (anyOpen && !(ox && oy && oz)) throw std::runtime_error("pass all three openness arrays (ox,oy,oz) or none");
  f.origin = originTriple(origin_zyx);
  f.spacing = spacingTriple(spacing_zyx);
  gradientTriple(grad_p_zyx, f.grad);
  std::vector<HostVector<double>>& copies = f.fields.copies;  // moving a copy keeps its buffer
  if (anyOpen) {
    f.fields.oz = field_in_place(*oz, "oz", f.in.geo, copies);
    f.fields.oy = field_in_place(*oy, "oy", f.in.geo, copies);
    f.fields.ox = field_in_place(*ox, "ox", f.in.geo, copies);
  }
  f.fields.p = field_in_place(p, "p", f.in.geo, copies);
  f.fields.w = field_in_place(w, "w", f.in.geo, copies);
  f.fields.v = field_in_place(v, "v", f.in.geo, copies);
  f.fields.u = field_in_place(u, "u", f.in.geo, copies);
  return f;
}

nb::dict flowDict(NetworkFlowResult&& r) {
  const size_t np = r.pore_pressure.size(), nt = r.throat_flow.size();
  nb::dict d;
  d["pores"] = poreList(r.pores);
  d["pore_pressure"] = adoptAsArray(std::move(r.pore_pressure), {np});
  d["pore_residual"] = adoptAsArray(std::move(r.pore_residual), {np});
  d["throats"] = adoptAsArray(std::move(r.throats));
  d["throat_flow"] = adoptAsArray(std::move(r.throat_flow), {nt});
  d["throat_area"] = adoptAsArray(std::move(r.throat_area), {nt});
  d["throat_dp"] = adoptAsArray(std::move(r.throat_dp), {nt});
  return d;
}

nb::dict extractNetworkFlowPy(const SdfArray& sdf, const std::vector<double>& origin_zyx,
                              const std::vector<double>& spacing_zyx, const FieldArray& u, const FieldArray& v,
                              const FieldArray& w, const FieldArray& p, std::optional<FieldArray> ox,
                              std::optional<FieldArray> oy, std::optional<FieldArray> oz,
                              const std::vector<double>& grad_p_zyx) {
  NetworkFlowResult r;
  compute([&] {
    FlowIntake f = flowIntake(sdf, origin_zyx, spacing_zyx, u, v, w, p, ox, oy, oz, grad_p_zyx, false);
    r = extract_network_flow_k(f.in.data, f.in.geo, f.origin, f.spacing, std::move(f.fields), f.grad);
  });
  return flowDict(std::move(r));
}

// The throat rows of a record (per pair, or per pair and image) as NumPy arrays.
// `counts`: a record without image classes, which carries the integer counts its throats' areas come
// from (merging adds them up).
void putThroats(nb::dict& d, InterfaceRecord& t, bool counts) {
  const size_t M = t.throats.size();
  if (counts) {
    if (t.axisFaces.size() != 3 * M || t.oriented.size() != 3 * M)
      throw std::runtime_error("internal: the record's face counts do not match its throats");
    d["throat_axis_faces"] = adoptAsArray(std::move(t.axisFaces), {M, 3});
    d["throat_oriented"] = adoptAsArray(std::move(t.oriented), {M, 3});
  }
  d["throat_conns"] = adoptAsArray(std::move(t.throats));
  d["throat_faces"] = adoptAsArray(std::move(t.faces), {M});
  d["throat_area"] = adoptAsArray(std::move(t.area), {M});
  d["throat_radius"] = adoptAsArray(std::move(t.radius), {M});
  d["throat_centre"] = adoptAsArray(std::move(t.centre), {M, 3});
  d["throat_face"] = adoptAsArray(std::move(t.saddleFace), {M});
  d["throat_normal_area"] = adoptAsArray(std::move(t.normalArea), {M, 3});
  d["throat_wetted_units"] = adoptAsArray(std::move(t.wettedUnits), {M, 3});
}

// Hands the record over as NumPy arrays (no copies of the large buffers).
nb::dict recordDict(NetworkRecord&& rec, const GridGeo& g) {
  nb::dict d;
  if (rec.labels.empty()) rec.labels.resize(size_t(voxelCount(g)));  // an empty grid
  if (int64_t(rec.labels.size()) != voxelCount(g))
    throw std::runtime_error("internal: segmentation size does not match the grid");
  d["labels"] = adoptLabelVolume(std::move(rec.labels), g.nx, g.ny, g.nz);
  const size_t N = rec.pores.size();
  std::vector<double> centre(3 * N);
  std::vector<float> radius(N);
  std::vector<int64_t> peak(N);
  for (size_t k = 0; k < N; ++k) {
    centre[3 * k] = rec.pores[k].x;
    centre[3 * k + 1] = rec.pores[k].y;
    centre[3 * k + 2] = rec.pores[k].z;
    radius[k] = rec.pores[k].radius;
    peak[k] = rec.peaks[k];
  }
  InterfaceRecord& t = rec.interfaces;
  if (t.poreVoxels.size() != N) throw std::runtime_error("internal: basin counts do not match the pores");
  d["pore_centre"] = adoptAsArray(std::move(centre), {N, 3});
  d["pore_radius"] = adoptAsArray(std::move(radius), {N});
  d["pore_peak"] = adoptAsArray(std::move(peak), {N});
  d["pore_voxels"] = adoptAsArray(std::move(t.poreVoxels), {N});
  d["pore_wall_units"] = adoptAsArray(std::move(t.poreWall), {N, 3});
  const size_t G = t.grainVoxels.size();
  putThroats(d, t, true);
  d["contacts"] = adoptAsArray(std::move(t.contacts));
  d["grain_voxels"] = adoptAsArray(std::move(t.grainVoxels), {G});
  return d;
}

nb::dict extractNetworkPy(const SdfArray& sdf, const std::vector<double>& origin_zyx,
                          const std::vector<double>& spacing_zyx) {
  GridGeo g{};
  NetworkRecord rec;
  compute([&] {
    SdfInput in = sdf_to_vector(sdf);
    const Float3 spacing = spacingTriple(spacing_zyx), origin = originTriple(origin_zyx);
    g = in.geo;
    rec = extractNetworkRecord(std::move(in.values), g, origin, spacing);
  });
  return recordDict(std::move(rec), g);
}

nb::dict extractNetworkFromLabelsPy(const SdfArray& sdf, const AnyArray& labels, const std::vector<double>& origin_zyx,
                                    const std::vector<double>& spacing_zyx) {
  GridGeo g{};
  NetworkRecord rec;
  compute([&] {
    SdfInput in = sdf_to_vector(sdf);
    const Float3 spacing = spacingTriple(spacing_zyx), origin = originTriple(origin_zyx);
    g = in.geo;
    HostVector<int32_t> lab = labels_to_vector(labels, g);
    rec = networkRecordOfLabels(std::move(in.values), std::move(lab), g, origin, spacing);
  });
  return recordDict(std::move(rec), g);
}

using PeakArray = nb::ndarray<const int64_t, nb::c_contig>;
using CentreArray = nb::ndarray<const double, nb::c_contig>;

nb::dict extractThroatImagesPy(const SdfArray& sdf, const AnyArray& labels, const PeakArray& pore_peak,
                               const CentreArray& pore_centre, const std::vector<double>& origin_zyx,
                               const std::vector<double>& spacing_zyx) {
  ThroatImages r;
  compute([&] {
    SdfInput in = sdf_to_vector(sdf);
    const Float3 spacing = spacingTriple(spacing_zyx), origin = originTriple(origin_zyx);
    const GridGeo g = in.geo;
    if (pore_peak.ndim() != 1) throw std::runtime_error("pore_peak must be (N,)");
    const std::vector<int64_t> peaks(pore_peak.data(), pore_peak.data() + pore_peak.size());
    if (pore_centre.ndim() != 2 || pore_centre.shape(1) != 3) throw std::runtime_error("pore_centre must be (N, 3)");
    const std::vector<double> centres(pore_centre.data(), pore_centre.data() + pore_centre.size());
    HostVector<int32_t> lab = labels_to_vector(labels, g);
    r = throatImages(std::move(in.values), std::move(lab), peaks, centres, g, origin, spacing);
  });
  InterfaceRecord& t = r.throats;
  const size_t M = t.throats.size(), N = r.wraps.size();
  nb::dict d;
  d["throat_shift"] = adoptAsArray(std::move(t.shift), {M, 3});
  putThroats(d, t, false);
  d["pore_wraps"] = adoptAsArray(std::move(r.wraps), {N});
  return d;
}

// Bits x y z of the axes flagged in a (z, y, x) triple.
unsigned periodicAxes(const std::vector<bool>& zyx, const GridGeo&) {
  if (zyx.size() != 3) throw std::runtime_error("periodic_zyx must hold 3 flags (z, y, x)");
  return (zyx[2] ? 1u : 0u) | (zyx[1] ? 2u : 0u) | (zyx[0] ? 4u : 0u);
}

// The box walk's intake: the global coordinate of every box x, then y, then z, checked.
std::vector<int64_t> boxGlobalCoords(const GridGeo& g, const PeakArray& global_x, const PeakArray& global_y,
                                     const PeakArray& global_z, const std::vector<int64_t>& global_shape_zyx,
                                     unsigned periodic, int64_t extent[3]) {
  if (global_shape_zyx.size() != 3) throw std::runtime_error("global_shape_zyx must hold 3 extents");
  extent[0] = global_shape_zyx[2], extent[1] = global_shape_zyx[1], extent[2] = global_shape_zyx[0];
  const PeakArray* axes[3] = {&global_x, &global_y, &global_z};
  const int32_t boxExtent[3] = {g.nx, g.ny, g.nz};
  std::vector<int64_t> global;
  for (int a = 0; a < 3; ++a) {
    if (extent[a] < 1) throw std::runtime_error("global_shape_zyx must be positive");
    const PeakArray& c = *axes[a];
    if (c.ndim() != 1 || int64_t(c.shape(0)) != boxExtent[a])
      throw std::runtime_error(std::string("global_") + "xyz"[a] + " must hold one entry per box voxel along " +
                               "xyz"[a]);
    for (size_t i = 0; i < c.shape(0); ++i) {
      if (c.data()[i] < 0 || c.data()[i] >= extent[a])
        throw std::runtime_error(std::string("global_") + "xyz"[a] + " must lie in [0, global extent)");
      global.push_back(c.data()[i]);
    }
  }
  for (int a = 0; a < 3; ++a)
    if (periodic & (1u << a))
      for (int32_t i = 0; i < boxExtent[a]; ++i)
        if (global[size_t((a > 0 ? g.nx : 0) + (a > 1 ? g.ny : 0) + i)] != i || boxExtent[a] != extent[a])
          throw std::runtime_error("along a periodic axis the box must be the whole grid, from 0");
  return global;
}

nb::ndarray<nb::numpy, int32_t> boxWalkEndsPy(const SdfArray& sdf, const PeakArray& global_x,
                                              const PeakArray& global_y, const PeakArray& global_z,
                                              const std::vector<int64_t>& global_shape_zyx,
                                              const std::vector<bool>& periodic_zyx) {
  GridGeo g{};
  HostVector<int32_t> ends;
  compute([&] {
    const SdfInput in = sdf_in_place(sdf);
    g = in.geo;
    const unsigned periodic = periodicAxes(periodic_zyx, g);
    int64_t extent[3];
    const std::vector<int64_t> global =
        boxGlobalCoords(g, global_x, global_y, global_z, global_shape_zyx, periodic, extent);
    ends = boxWalkEnds(in.data, g, global, extent[0], extent[1], periodic);
  });
  return adoptLabelVolume(std::move(ends), g.nx, g.ny, g.nz);
}

nb::dict boxWalkKeysPy(const SdfArray& sdf, const PeakArray& global_x, const PeakArray& global_y,
                       const PeakArray& global_z, const std::vector<int64_t>& global_shape_zyx,
                       const std::vector<bool>& periodic_zyx, const std::vector<int64_t>& core_offset_zyx,
                       const std::vector<int64_t>& core_shape_zyx, int64_t outside) {
  BoxWalkKeys r;
  int32_t core[3] = {0, 0, 0};
  compute([&] {
    const SdfInput in = sdf_in_place(sdf);
    const GridGeo& g = in.geo;
    const unsigned periodic = periodicAxes(periodic_zyx, g);
    int64_t extent[3];
    const std::vector<int64_t> global =
        boxGlobalCoords(g, global_x, global_y, global_z, global_shape_zyx, periodic, extent);
    if (core_offset_zyx.size() != 3 || core_shape_zyx.size() != 3)
      throw std::runtime_error("core_offset_zyx and core_shape_zyx must hold 3 values (z, y, x)");
    const int32_t boxExtent[3] = {g.nx, g.ny, g.nz};
    int32_t offset[3];
    for (int a = 0; a < 3; ++a) {
      const int64_t o = core_offset_zyx[size_t(2 - a)], c = core_shape_zyx[size_t(2 - a)];
      if (o < 0 || c < 1 || o + c > boxExtent[a]) throw std::runtime_error("the inner block must lie inside the box");
      offset[a] = int32_t(o);
      core[a] = int32_t(c);
    }
    r = boxWalkKeys(in.data, g, global, extent[0], extent[1], periodic, offset, core, outside);
  });
  const size_t K = r.maxima.size() / 3;
  std::vector<int64_t> zyx(3 * K);
  for (size_t k = 0; k < K; ++k)
    for (int a = 0; a < 3; ++a) zyx[3 * k + size_t(a)] = r.maxima[3 * k + size_t(2 - a)];
  nb::dict d;
  d["keys"] = adoptAsArray(std::move(r.keys), {size_t(core[2]), size_t(core[1]), size_t(core[0])});
  d["settled"] = r.settled;
  d["maxima"] = adoptAsArray(std::move(zyx), {K, 3});
  return d;
}

nb::ndarray<nb::numpy, int32_t> boxFloodGrainsPy(const SdfArray& sdf, const AnyArray& seeds,
                                                 const std::vector<bool>& periodic_zyx) {
  GridGeo g{};
  HostVector<int32_t> labels;
  compute([&] {
    const SdfInput in = sdf_in_place(sdf);
    g = in.geo;
    labels = boxFloodGrains(in.data, labels_to_vector(seeds, g), g, periodicAxes(periodic_zyx, g));
  });
  return adoptLabelVolume(std::move(labels), g.nx, g.ny, g.nz);
}

nb::ndarray<nb::numpy, int32_t> boxPiecesPy(const AnyArray& labels) {
  GridGeo g{};
  HostVector<int32_t> pieces;
  compute([&] {
    g = labels_grid(labels);
    pieces = boxPieces(labels_to_vector(labels, g), g);
  });
  return adoptLabelVolume(std::move(pieces), g.nx, g.ny, g.nz);
}

using FaceArray = nb::ndarray<const int64_t, nb::c_contig>;

using F64Array = nb::ndarray<const double, nb::c_contig>;
using I32Array = nb::ndarray<const int32_t, nb::c_contig>;
using F32Array = nb::ndarray<const float, nb::c_contig>;
using U8Array = nb::ndarray<const uint8_t, nb::c_contig>;

nb::ndarray<nb::numpy, int32_t> numberByFirstVoxelPy(const PeakArray& first, const nb::ndarray<const bool, nb::c_contig>& basin) {
  std::vector<int32_t> label;
  compute([&] {
    if (first.ndim() != 1 || basin.ndim() != 1 || first.shape(0) != basin.shape(0))
      throw std::runtime_error("first and basin must be (K,) each");
    const std::vector<int64_t> f(first.data(), first.data() + first.size());
    for (int64_t v : f)
      if (v < 0) throw std::runtime_error("first voxels must be flat indices (>= 0)");
    const std::vector<uint8_t> b(basin.data(), basin.data() + basin.size());
    numberByFirstVoxel(f, b, label);
  });
  const size_t k = label.size();
  return adoptAsArray(std::move(label), {k});
}

nb::dict boxMarkerComponentsPy(const SdfArray& sdf, const std::vector<double>& spacing_zyx) {
  BoxMarkers r;
  GridGeo g{};
  compute([&] {
    const SdfInput in = sdf_in_place(sdf);
    g = in.geo;
    const Float3 spacing = spacingTriple(spacing_zyx);
    r = boxMarkerComponents(in.data, g, std::min(spacing.x, std::min(spacing.y, spacing.z)));
  });
  const size_t k = r.first.size();
  nb::dict d;
  d["labels"] = adoptLabelVolume(std::move(r.labels), g.nx, g.ny, g.nz);
  d["first"] = adoptAsArray(std::move(r.first), {k});
  d["negative"] = r.negative;
  return d;
}

nb::ndarray<nb::numpy, int32_t> boxFloodComponentsPy(const SdfArray& sdf, const I32Array& components,
                                                     const I32Array& owner_z, const I32Array& owner_y,
                                                     const I32Array& owner_x, const std::vector<int64_t>& chunks_zyx,
                                                     const PeakArray& offsets, const I32Array& seeds,
                                                     const std::vector<bool>& periodic_zyx) {
  GridGeo g{};
  HostVector<int32_t> out;
  compute([&] {
    const SdfInput in = sdf_in_place(sdf);
    g = in.geo;
    if (components.ndim() != 3 || int64_t(components.shape(0)) != g.nz || int64_t(components.shape(1)) != g.ny ||
        int64_t(components.shape(2)) != g.nx)
      throw std::runtime_error("components must be (Nz,Ny,Nx) matching the SDF");
    if (owner_z.ndim() != 1 || owner_y.ndim() != 1 || owner_x.ndim() != 1 || int64_t(owner_z.shape(0)) != g.nz ||
        int64_t(owner_y.shape(0)) != g.ny || int64_t(owner_x.shape(0)) != g.nx)
      throw std::runtime_error("owner_z, owner_y and owner_x must hold one entry per box z, y and x");
    if (chunks_zyx.size() != 3) throw std::runtime_error("chunks_zyx must hold 3 values (z, y, x)");
    if (offsets.ndim() != 1 || seeds.ndim() != 1) throw std::runtime_error("offsets and seeds must be 1-D");
    std::vector<int32_t> owner(owner_x.data(), owner_x.data() + g.nx);
    owner.insert(owner.end(), owner_y.data(), owner_y.data() + g.ny);
    owner.insert(owner.end(), owner_z.data(), owner_z.data() + g.nz);
    const int64_t chunks[3] = {chunks_zyx[2], chunks_zyx[1], chunks_zyx[0]};
    out = boxFloodComponents(in.data, components.data(), g, periodicAxes(periodic_zyx, g), owner, chunks,
                             std::vector<int64_t>(offsets.data(), offsets.data() + offsets.size()),
                             std::vector<int32_t>(seeds.data(), seeds.data() + seeds.size()));
  });
  return adoptLabelVolume(std::move(out), g.nx, g.ny, g.nz);
}

nb::dict boxKeyTablePy(const PeakArray& keys, const I32Array& flood, const std::vector<int64_t>& core_offset_zyx) {
  BoxKeyTable t;
  int32_t core[3] = {0, 0, 0};
  compute([&] {
    if (keys.ndim() != 3 || flood.ndim() != 3) throw std::runtime_error("keys and flood must be 3-D");
    GridGeo box{};
    box.nx = int32_t(flood.shape(2)), box.ny = int32_t(flood.shape(1)), box.nz = int32_t(flood.shape(0));
    if (int64_t(box.nx) != int64_t(flood.shape(2)) || int64_t(box.ny) != int64_t(flood.shape(1)) ||
        int64_t(box.nz) != int64_t(flood.shape(0)))
      throw std::runtime_error("the box must be smaller than 2^31 voxels along every axis");
    if (core_offset_zyx.size() != 3) throw std::runtime_error("core_offset_zyx must hold 3 values (z, y, x)");
    int32_t offset[3];
    for (int a = 0; a < 3; ++a) {
      const int64_t o = core_offset_zyx[size_t(2 - a)], c = int64_t(keys.shape(size_t(2 - a)));
      const int64_t e = a == 0 ? box.nx : (a == 1 ? box.ny : box.nz);
      if (o < 0 || c < 1 || o + c > e) throw std::runtime_error("the chunk must lie inside the box");
      offset[a] = int32_t(o), core[a] = int32_t(c);
    }
    t = boxKeyTable(keys.data(), flood.data(), box, offset, core);
  });
  const size_t m = t.keys.size();
  nb::dict d;
  d["keys"] = adoptAsArray(std::move(t.keys), {m});
  d["first"] = adoptAsArray(std::move(t.first), {m});
  d["counts"] = adoptAsArray(std::move(t.counts), {m});
  d["index"] = adoptAsArray(std::move(t.index), {size_t(core[2]), size_t(core[1]), size_t(core[0])});
  return d;
}

// A z-y-x triple of non-negative integers as x y z.
void integerTriple(const std::vector<int64_t>& zyx, const char* name, int64_t out[3]) {
  if (zyx.size() != 3) throw std::runtime_error(std::string(name) + " must hold 3 values (z, y, x)");
  for (int a = 0; a < 3; ++a) {
    out[a] = zyx[size_t(2 - a)];
    if (out[a] < 0 || out[a] >= (int64_t(1) << 31))
      throw std::runtime_error(std::string(name) + " values must lie in [0, 2^31)");
  }
}

nb::dict rowTableDict(RowTable&& rows, bool light = false) {
  const size_t M = rows.image.size();
  nb::dict d;
  d["pairs"] = adoptAsArray(std::move(rows.pairs));
  d["image"] = adoptAsArray(std::move(rows.image), {M});
  if (!light) {
    d["faces"] = adoptAsArray(std::move(rows.faces), {M, 3});
    d["oriented"] = adoptAsArray(std::move(rows.oriented), {M, 3});
    d["wetted"] = adoptAsArray(std::move(rows.wetted), {M, 3});
  }
  d["saddle"] = adoptAsArray(std::move(rows.saddle), {M});
  d["face"] = adoptAsArray(std::move(rows.face), {M});
  return d;
}

nb::dict rowsDict(std::vector<InterfaceRow>&& rows) {
  RowTable table = rowTableOf(rows);
  rows = std::vector<InterfaceRow>();
  return rowTableDict(std::move(table));
}

nb::dict boxInterfaceRowsPy(const AnyArray& labels, const SdfArray& sdf, const std::vector<int64_t>& lo_zyx,
                            const std::vector<int64_t>& global_shape_zyx, const std::vector<double>& spacing_zyx,
                            const std::vector<double>& origin_zyx, std::optional<PeakArray> piece,
                            std::optional<PeakArray> piece_roots, std::optional<PeakArray> piece_shift,
                            std::optional<U8Array> pore_wraps, std::optional<CentreArray> pore_centre) {
  std::vector<InterfaceRow> rows;
  compute([&] {
    SdfInput in = sdf_to_vector(sdf);
    const GridGeo& g = in.geo;
    HostVector<int32_t> lab = labels_to_vector(labels, g);
    const Float3 spacing = spacingTriple(spacing_zyx), origin = originTriple(origin_zyx);
    FaceBox box{g, {g.nx - 3, g.ny - 3, g.nz - 3}, {0, 0, 0}, {0, 0, 0}};
    integerTriple(lo_zyx, "lo_zyx", box.lo);
    integerTriple(global_shape_zyx, "global_shape_zyx", box.global);
    for (int a = 0; a < 3; ++a) {
      if (box.own[a] < 1) throw std::runtime_error("the box must be at least 4 voxels along every axis");
      if (box.lo[a] + box.own[a] > box.global[a])
        throw std::runtime_error("the owned voxels (the box less one voxel below and two above) must lie in the grid");
    }
    const int given = int(piece.has_value()) + int(piece_roots.has_value()) + int(piece_shift.has_value()) +
                      int(pore_wraps.has_value()) + int(pore_centre.has_value());
    if (given != 0 && given != 5)
      throw std::runtime_error("piece, piece_roots, piece_shift, pore_wraps and pore_centre go together");
    if (!given) {
      rows = boxInterfaces(std::move(lab), in.values.data(), box, nullptr, origin, spacing);
      return;
    }
    BoxFrameInput f;
    if (piece->ndim() != 3 || int64_t(piece->size()) != voxelCount(g) || piece->shape(0) != size_t(g.nz) ||
        piece->shape(1) != size_t(g.ny))
      throw std::runtime_error("piece must be (Nz,Ny,Nx) matching the SDF");
    f.piece = piece->data();
    if (piece_roots->ndim() != 1 || piece_shift->ndim() != 2 || piece_shift->shape(1) != 3 ||
        piece_shift->shape(0) != piece_roots->shape(0))
      throw std::runtime_error("piece_roots must be (K,) and piece_shift (K, 3)");
    f.roots.assign(piece_roots->data(), piece_roots->data() + piece_roots->size());
    for (size_t k = 1; k < f.roots.size(); ++k)
      if (!(f.roots[k - 1] < f.roots[k])) throw std::runtime_error("piece_roots must be strictly increasing");
    f.shifts.resize(piece_shift->size());
    for (size_t k = 0; k < f.shifts.size(); ++k) {
      const int64_t v = piece_shift->data()[k];
      if (v < -2 || v > 2) throw std::runtime_error("piece_shift values must lie in -2..2");
      f.shifts[k] = int32_t(v);
    }
    if (pore_wraps->ndim() != 1 || pore_centre->ndim() != 2 || pore_centre->shape(1) != 3 ||
        pore_centre->shape(0) != pore_wraps->shape(0))
      throw std::runtime_error("pore_wraps must be (N,) and pore_centre (N, 3)");
    f.wraps.assign(pore_wraps->data(), pore_wraps->data() + pore_wraps->size());
    f.centres.assign(pore_centre->data(), pore_centre->data() + pore_centre->size());
    for (double v : f.centres)
      if (!std::isfinite(v)) throw std::runtime_error("pore_centre values must be finite");
    const int64_t pores = int64_t(f.wraps.size());
    for (int32_t l : lab)
      if (l > pores) throw std::runtime_error("labels must not exceed the pores of pore_wraps and pore_centre");
    rows = boxInterfaces(std::move(lab), in.values.data(), box, &f, origin, spacing);
  });
  return rowsDict(std::move(rows));
}

nb::dict framesFromLinksPy(const PeakArray& links, const PeakArray& starts) {
  LinkFrames<int64_t> f;
  size_t N = 0;
  compute([&] {
    if (links.ndim() != 2 || links.shape(1) != 5) throw std::runtime_error("links must be (K, 5)");
    if (starts.ndim() != 1) throw std::runtime_error("starts must be (N,)");
    N = starts.shape(0);
    std::vector<PieceLinkOf<int64_t>> list(links.shape(0));
    for (size_t k = 0; k < list.size(); ++k) {
      const int64_t* l = links.data() + 5 * k;
      if (l[0] < 0 || l[1] < 0) throw std::runtime_error("links must join pieces >= 0");
      list[k].from = l[0];
      list[k].to = l[1];
      for (int j = 0; j < 3; ++j) {
        if (l[2 + j] < -1 || l[2 + j] > 1) throw std::runtime_error("link shifts must lie in -1..1");
        list[k].shift[j] = int8_t(l[2 + j]);
      }
    }
    const std::vector<int64_t> start(starts.data(), starts.data() + N);
    f = framesFromLinks(std::move(list), start);
  });
  const size_t K = f.roots.size();
  std::vector<int64_t> shift(3 * K);
  for (size_t k = 0; k < K; ++k) {
    int s3[3];
    imageShift(f.codes[k], s3);
    for (int j = 0; j < 3; ++j) shift[3 * k + size_t(j)] = s3[j];
  }
  nb::dict d;
  d["piece_roots"] = adoptAsArray(std::move(f.roots), {K});
  d["piece_shift"] = adoptAsArray(std::move(shift), {K, 3});
  d["pore_wraps"] = adoptAsArray(std::move(f.wraps), {N});
  return d;
}

// Rows handed back by box_interface_rows (or reduced ones) as columns, each row checked against the grid;
// without faces, oriented and wetted (all three None) light rows.
RowColumns rowColumns(const I32Array& pairs, const I32Array& image, const PeakArray* faces, const PeakArray* oriented,
                      const PeakArray* wetted, const F32Array& saddle, const PeakArray& face, const GridGeo& g) {
  const size_t M = image.ndim() == 1 ? image.shape(0) : 0;
  if (image.ndim() != 1 || pairs.ndim() != 2 || pairs.shape(0) != M || pairs.shape(1) != 2 ||
      saddle.ndim() != 1 || saddle.shape(0) != M || face.ndim() != 1 || face.shape(0) != M)
    throw std::runtime_error("pairs must be (M, 2), and image, saddle and face (M,)");
  const bool light = faces == nullptr;
  if ((oriented == nullptr) != light || (wetted == nullptr) != light)
    throw std::runtime_error("faces, oriented and wetted are given all three or none");
  if (!light)
    for (const PeakArray* a : {faces, oriented, wetted})
      if (a->ndim() != 2 || a->shape(0) != M || a->shape(1) != 3)
        throw std::runtime_error("faces, oriented and wetted must be (M, 3)");
  const RowColumns rows{M,
                        pairs.data(),
                        image.data(),
                        light ? nullptr : faces->data(),
                        light ? nullptr : oriented->data(),
                        light ? nullptr : wetted->data(),
                        saddle.data(),
                        face.data()};
  const int64_t faceLimit = 3 * voxelCount(g);
  for (size_t k = 0; k < M; ++k) {
    const int32_t lo = rows.pairs[2 * k], hi = rows.pairs[2 * k + 1];
    if (!(lo <= hi)) throw std::runtime_error("pairs must hold (smaller, larger) labels");
    if (rows.image[k] < 0 || rows.image[k] > 124) throw std::runtime_error("image codes must lie in 0..124");
    const int64_t f = rows.face[k];
    if (f < -1 || f >= faceLimit) throw std::runtime_error("face must be -1 or a face of the grid");
    if (lo > 0 && f < 0) throw std::runtime_error("a row of two basins must have its saddle face");
  }
  return rows;
}

GridGeo rowsGrid(const std::vector<int64_t>& global_shape_zyx) {
  int64_t n[3];
  integerTriple(global_shape_zyx, "global_shape_zyx", n);
  // face indices 3 c + a must fit int64
  if (double(n[0]) * double(n[1]) * double(n[2]) >= double(int64_t(1) << 61))
    throw std::runtime_error("global_shape_zyx holds more voxels than face indices can number (2^61)");
  return GridGeo{int32_t(n[0]), int32_t(n[1]), int32_t(n[2])};
}

nb::dict reduceInterfaceRowsPy(const I32Array& pairs, const I32Array& image, const std::optional<PeakArray>& faces,
                               const std::optional<PeakArray>& oriented, const std::optional<PeakArray>& wetted,
                               const F32Array& saddle, const PeakArray& face, const std::vector<int64_t>& global_shape_zyx,
                               const std::optional<AnyArray>& table) {
  RowTable rows;
  const bool light = !faces.has_value();
  compute([&] {
    const RowColumns columns = rowColumns(pairs, image, faces ? &*faces : nullptr, oriented ? &*oriented : nullptr,
                                          wetted ? &*wetted : nullptr, saddle, face, rowsGrid(global_shape_zyx));
    if (!table) {
      rows = combineRowColumns(columns);
      return;
    }
    if (table->ndim() != 1 || table->shape(0) < 1) throw std::runtime_error("table must be (N + 1,)");
    // integers of any type, each checked to fit int32 (a cast would wrap them into valid labels)
    HostVector<int32_t> copy;
    const int32_t* entries = int32_in_place(*table, "table", copy);
    const std::vector<int32_t> t(entries, entries + table->size());
    for (size_t l = 1; l < t.size(); ++l)
      if (t[l] < 1) throw std::runtime_error("table must map every region label to a label >= 1");
    const RowTable mapped = relabelledRows(columns, t);
    rows = combineRowColumns(columnsOf(mapped));
  });
  return rowTableDict(std::move(rows), light);
}

nb::dict combineInterfaceRowsPy(const I32Array& pairs, const I32Array& image, const PeakArray& faces,
                                const PeakArray& oriented, const PeakArray& wetted, const F32Array& saddle,
                                const PeakArray& face, const std::vector<int64_t>& global_shape_zyx,
                                const std::vector<double>& spacing_zyx, const std::vector<double>& origin_zyx,
                                int64_t pores, bool images) {
  InterfaceRecord rec;
  compute([&] {
    const Float3 spacing = spacingTriple(spacing_zyx), origin = originTriple(origin_zyx);
    const GridGeo g = rowsGrid(global_shape_zyx);
    if (pores < 0 || pores >= (int64_t(1) << 31)) throw std::runtime_error("pores must lie in [0, 2^31)");
    const RowColumns columns = rowColumns(pairs, image, &faces, &oriented, &wetted, saddle, face, g);
    // rows a driver has already reduced are read where they lie: a copy of every row was the largest
    // buffer of a big chunked run's driver
    if (rowsCombined(columns)) {
      rec = interfaceRecordOfRows(columns, g, origin, spacing, int32_t(pores), images);
    } else {
      const RowTable combined = combineRowColumns(columns);
      rec = interfaceRecordOfRows(columnsOf(combined), g, origin, spacing, int32_t(pores), images);
    }
  });
  const size_t M = rec.throats.size(), N = size_t(pores);
  nb::dict d;
  if (images) d["throat_shift"] = adoptAsArray(std::move(rec.shift), {M, 3});
  putThroats(d, rec, !images);
  if (!images) {
    d["contacts"] = adoptAsArray(std::move(rec.contacts));
    d["pore_wall_units"] = adoptAsArray(std::move(rec.poreWall), {N, 3});
  }
  return d;
}



// A volume relabelled or written in place must be the caller's own int32 C-order buffer: any
// other array would be converted to a temporary, and the result lost with it.
int32_t* writableLabels(nb::ndarray<>& a, const char* what, bool written = true) {
  if (a.device_type() != nb::device::cpu::value) throw std::runtime_error(std::string(what) + " must be in host memory");
  bool contiguous = a.dtype() == nb::dtype<int32_t>();
  int64_t expect = 1;
  for (size_t d = a.ndim(); d-- > 0 && a.size() > 0;) {  // an empty array has no layout to keep
    if (a.shape(d) > 1 && a.stride(d) != expect) contiguous = false;
    expect *= int64_t(a.shape(d));
  }
  if (!contiguous)
    throw std::runtime_error(std::string(what) + " must be a C-contiguous int32 array" +
                             (written ? " (it is written in place)" : ""));
  return static_cast<int32_t*>(a.data());
}

void relabelBasinsPy(nb::ndarray<> labels, const I32Array& table, std::optional<nb::ndarray<>> out) {
  compute([&] {
    int32_t* volume = writableLabels(labels, "labels", !out);
    if (table.ndim() != 1 || table.shape(0) < 1) throw std::runtime_error("table must be (N + 1,)");
    const std::vector<int32_t> t(table.data(), table.data() + table.size());
    if (!out) {
      relabelBasins(ExecSpace(), volume, int64_t(labels.size()), t);
      return;
    }
    int32_t* dst = writableLabels(*out, "out");
    if (labels.ndim() != 3 || out->ndim() != 3) throw std::runtime_error("labels and out must be 3D (Nz,Ny,Nx)");
    const auto grid = [](const auto& a) {
      for (size_t k = 0; k < 3; ++k)
        if (a.shape(k) > size_t(INT32_MAX)) throw std::runtime_error("labels extents must fit in int32");
      return GridGeo{int32_t(a.shape(2)), int32_t(a.shape(1)), int32_t(a.shape(0))};
    };
    const GridGeo g = grid(labels), o = grid(*out);
    const size_t inBytes = size_t(voxelCount(g)) * 4, outBytes = size_t(voxelCount(o)) * 4;
    const auto* a = reinterpret_cast<const char*>(volume);
    const auto* b = reinterpret_cast<const char*>(dst);
    if (outBytes && inBytes && a < b + outBytes && b < a + inBytes) throw std::runtime_error("out must not overlap labels");
    relabelBasinsInto(ExecSpace(), volume, g, t, dst, o);
  });
}

nb::dict mergeGroupsPy(const F64Array& pore_radius, const PeakArray& pore_peak, const F64Array& pore_centre,
                       const AnyArray& throat_conns, const F64Array& throat_radius, const PeakArray& throat_face,
                       bool inclusion, std::optional<double> saddle_ratio,
                       std::optional<std::vector<double>> box_xyz) {
  MergeGroups r;
  compute([&] {
    MergeInput in;
    if (pore_radius.ndim() != 1 || pore_peak.ndim() != 1) throw std::runtime_error("pore_radius and pore_peak must be (N,)");
    if (pore_centre.ndim() != 2 || pore_centre.shape(1) != 3) throw std::runtime_error("pore_centre must be (N, 3)");
    if (throat_conns.ndim() != 2 || throat_conns.shape(1) != 2) throw std::runtime_error("throat_conns must be (M, 2)");
    if (throat_radius.ndim() != 1 || throat_face.ndim() != 1)
      throw std::runtime_error("throat_radius and throat_face must be (M,)");
    in.radius.assign(pore_radius.data(), pore_radius.data() + pore_radius.size());
    in.peak.assign(pore_peak.data(), pore_peak.data() + pore_peak.size());
    in.centre.assign(pore_centre.data(), pore_centre.data() + pore_centre.size());
    const size_t m = throat_conns.shape(0);
    if (throat_radius.shape(0) != m || throat_face.shape(0) != m)
      throw std::runtime_error("throat_conns, throat_radius and throat_face must hold one entry per throat");
    in.throats = m;
    // a record's own int32 pairs are read in place; other integers are copied, each checked to fit
    HostVector<int32_t> converted;
    in.conns = int32_in_place(throat_conns, "throat_conns", converted);
    in.saddle = throat_radius.data();
    in.face = throat_face.data();
    in.inclusion = inclusion;
    in.bySaddle = saddle_ratio.has_value();
    in.ratio = saddle_ratio.value_or(0.0);
    if (box_xyz) {
      if (box_xyz->size() != 3) throw std::runtime_error("box_xyz must have three values (x, y, z)");
      in.periodic = true;
      for (int j = 0; j < 3; ++j) in.box[size_t(j)] = (*box_xyz)[size_t(j)];
    }
    r = mergeGroups(in);
  });
  const size_t n = r.group.size(), groups = r.reps.size();
  nb::dict d;
  d["group"] = adoptAsArray(std::move(r.group), {n});
  d["reps"] = adoptAsArray(std::move(r.reps), {groups});
  d["inclusion"] = r.inclusion;
  d["saddle"] = r.saddle;
  d["passes"] = r.passes;
  return d;
}

nb::dict mergedThroatsPy(const PeakArray& throat_conns, const F64Array& throat_radius, const PeakArray& throat_face,
                         const PeakArray& group) {
  MergedThroats r;
  compute([&] {
    if (throat_conns.ndim() != 2 || throat_conns.shape(1) != 2) throw std::runtime_error("throat_conns must be (M, 2)");
    if (throat_radius.ndim() != 1 || throat_face.ndim() != 1 || group.ndim() != 1)
      throw std::runtime_error("throat_radius, throat_face and group must be one-dimensional");
    const size_t m = throat_conns.shape(0);
    std::vector<int64_t> a(m), b(m);
    for (size_t t = 0; t < m; ++t) a[t] = throat_conns.data()[2 * t] - 1, b[t] = throat_conns.data()[2 * t + 1] - 1;
    r = mergedThroats(a, b, std::vector<double>(throat_radius.data(), throat_radius.data() + throat_radius.size()),
                      std::vector<int64_t>(throat_face.data(), throat_face.data() + throat_face.size()),
                      std::vector<int64_t>(group.data(), group.data() + group.size()));
  });
  const size_t k = r.member.size(), pairs = r.starts.size();
  nb::dict d;
  d["member"] = adoptAsArray(std::move(r.member), {k});
  d["starts"] = adoptAsArray(std::move(r.starts), {pairs});
  d["turned"] = adoptAsArray(std::move(r.turned), {k});
  d["conns"] = adoptAsArray(std::move(r.conns), {pairs, 2});
  return d;
}

nb::dict boxPoresPy(const SdfArray& sdf, const PeakArray& peaks_zyx, const PeakArray& global_zyx,
                    const std::vector<double>& spacing_zyx, const std::vector<double>& origin_zyx) {
  std::vector<double> centres;
  std::vector<float> radii;
  compute([&] {
    SdfInput in = sdf_to_vector(sdf);
    const Float3 spacing = spacingTriple(spacing_zyx), origin = originTriple(origin_zyx);
    if (peaks_zyx.ndim() != 2 || peaks_zyx.shape(1) != 3 || global_zyx.ndim() != 2 || global_zyx.shape(1) != 3 ||
        global_zyx.shape(0) != peaks_zyx.shape(0))
      throw std::runtime_error("peaks_zyx and global_zyx must both be (K, 3)");
    const GridGeo& g = in.geo;
    const size_t k = peaks_zyx.shape(0);
    std::vector<int64_t> flat(k), global(3 * k);
    for (size_t i = 0; i < k; ++i) {
      const int64_t* p = peaks_zyx.data() + 3 * i;
      if (p[0] < 0 || p[0] >= g.nz || p[1] < 0 || p[1] >= g.ny || p[2] < 0 || p[2] >= g.nx)
        throw std::runtime_error("a peak must be a voxel of the box");
      flat[i] = (p[0] * g.ny + p[1]) * g.nx + p[2];
      const int64_t* q = global_zyx.data() + 3 * i;
      global[3 * i] = q[2], global[3 * i + 1] = q[1], global[3 * i + 2] = q[0];
    }
    boxPores(in.values.data(), g, flat, global, origin, spacing, centres, radii);
  });
  const size_t k = radii.size();
  nb::dict d;
  d["centre"] = adoptAsArray(std::move(centres), {k, 3});
  d["radius"] = adoptAsArray(std::move(radii), {k});
  return d;
}

nb::dict extractNetworkWithFlowPy(const SdfArray& sdf, const std::vector<double>& origin_zyx,
                                  const std::vector<double>& spacing_zyx, const FieldArray& u, const FieldArray& v,
                                  const FieldArray& w, const FieldArray& p, std::optional<FieldArray> ox,
                                  std::optional<FieldArray> oy, std::optional<FieldArray> oz,
                                  const std::vector<double>& grad_p_zyx) {
  GridGeo g{};
  NetworkRecord rec;
  NetworkFlowResult r;
  compute([&] {
    FlowIntake f = flowIntake(sdf, origin_zyx, spacing_zyx, u, v, w, p, ox, oy, oz, grad_p_zyx, true);
    g = f.in.geo;
    r = extract_network_flow_k(f.in.data, g, f.origin, f.spacing, std::move(f.fields), f.grad, &rec);
  });
  nb::dict d = recordDict(std::move(rec), g);
  const size_t nt = r.throat_flow.size();
  std::vector<int32_t> shift = std::move(r.throat_shift);
  nb::dict flow = flowDict(std::move(r));
  flow["throat_shift"] = adoptAsArray(std::move(shift), {nt, 3});
  d["flow"] = flow;
  return d;
}


// A Stokes solve held between calls, so that the package can show progress and Ctrl-C
// stops it between iterations. Its data live in plain host memory: nothing of it needs
// the runtime once it is dropped.
struct StokesHandle {
  std::unique_ptr<StokesSolver> solver;
  GridGeo g{};
  int axis = 0;
  bool cut = false;
};

void stokesInit(StokesHandle* self, const SdfArray& sdf, const std::vector<double>& spacing_zyx,
                const std::vector<bool>& periodic_zyx, const std::string& axis, double viscosity) {
  new (self) StokesHandle();
  if (axis != "x" && axis != "y" && axis != "z") throw nb::value_error("axis must be 'x', 'y' or 'z'");
  if (periodic_zyx.size() != 3) throw nb::value_error("periodic_zyx must hold three values (z, y, x)");
  if (!(viscosity > 0.0) || !std::isfinite(viscosity)) throw nb::value_error("viscosity must be a positive number");
  StokesOptions o;
  o.axis = axis == "x" ? 0 : (axis == "y" ? 1 : 2);
  o.mu = viscosity;
  for (int a = 0; a < 3; ++a) o.periodic[a] = periodic_zyx[size_t(2 - a)];
  compute([&] {
    const SdfInput in = sdf_in_place(sdf);
    const Float3 s = spacingTriple(spacing_zyx);
    o.spacing[0] = s.x;
    o.spacing[1] = s.y;
    o.spacing[2] = s.z;
    self->g = in.geo;
    self->solver = std::make_unique<StokesSolver>(in.data, in.geo, o);
  });
  self->axis = o.axis;
  self->cut = !o.periodic[o.axis];
}

StokesSolver& solverOf(StokesHandle& h) {
  if (!h.solver) throw std::runtime_error("the Stokes solver was not set up");
  return *h.solver;
}

nb::dict stokesStatus(const StokesSolver& s) {
  const StokesStatus& st = s.status();
  nb::dict d;
  d["iterations"] = st.iterations;
  d["residual"] = st.residual;
  d["k"] = st.k;
  d["converged"] = st.converged;
  return d;
}

nb::dict stokesIterate(StokesHandle& h, int64_t max_iterations, double tol) {
  if (max_iterations < 0) throw nb::value_error("max_iterations must not be negative");
  if (!(tol > 0.0 && tol < 1.0)) throw nb::value_error("tol must lie between 0 and 1");
  StokesSolver& s = solverOf(h);
  compute([&] { s.iterate(max_iterations, tol); });
  return stokesStatus(s);
}

nb::dict stokesFinish(StokesHandle& h) {
  StokesSolver& s = solverOf(h);
  compute([&] { s.finish(); });
  const GridGeo g = h.g;
  const size_t n = size_t(voxelCount(g));
  std::vector<double> u(n), v(n), w(n), p(n);
  const int32_t n3[3] = {g.nx, g.ny, g.nz};
  std::vector<double> outlet(h.cut && n3[h.axis] > 0 ? n / size_t(n3[h.axis]) : 0);
  s.fields(u.data(), v.data(), w.data(), p.data(), h.cut ? outlet.data() : nullptr);
  nb::dict d = stokesStatus(s);
  const std::initializer_list<size_t> shape = {size_t(g.nz), size_t(g.ny), size_t(g.nx)};
  d["u"] = adoptAsArray(std::move(u), shape);
  d["v"] = adoptAsArray(std::move(v), shape);
  d["w"] = adoptAsArray(std::move(w), shape);
  d["p"] = adoptAsArray(std::move(p), shape);
  if (h.cut) {
    const size_t a = size_t(h.axis);
    const size_t lat0 = a == 2 ? size_t(g.ny) : size_t(g.nz), lat1 = a == 0 ? size_t(g.ny) : size_t(g.nx);
    d["outlet"] = adoptAsArray(std::move(outlet), {lat0, lat1});
  } else {
    d["outlet"] = nb::none();
  }
  d["divergence"] = s.divergence();
  d["projection_iterations"] = s.projectionIterations();
  return d;
}

DistanceGeometry distanceGeometry(const GridGeo& g, const std::vector<double>& spacing_zyx,
                                  const std::vector<bool>& periodic_zyx) {
  if (periodic_zyx.size() != 3) throw nb::value_error("periodic_zyx must hold three values (z, y, x)");
  if (spacing_zyx.size() != 3) throw nb::value_error("spacing_zyx must hold three values (z, y, x)");
  DistanceGeometry geo;
  geo.g = g;
  for (int a = 0; a < 3; ++a) {
    const double h = spacing_zyx[size_t(2 - a)];
    if (!(h > 0.0) || !std::isfinite(h)) throw nb::value_error("spacing_zyx must be three positive, finite numbers");
    geo.h[a] = h;
    geo.periodic[a] = periodic_zyx[size_t(2 - a)];
  }
  return geo;
}

nb::ndarray<nb::numpy, float> floatVolume(HostVector<float>&& values, const GridGeo& g) {
  return adoptAsArray(std::move(values), {size_t(g.nz), size_t(g.ny), size_t(g.nx)});
}

nb::ndarray<nb::numpy, float> signedDistancePy(const AnyArray& image, const std::vector<double>& spacing_zyx,
                                               const std::vector<bool>& periodic_zyx) {
  GridGeo g{};
  HostVector<float> out;
  compute([&] {
    const ImageInput in = image_mask(image);
    g = in.geo;
    out = signedDistance(ExecSpace(), in.data, distanceGeometry(g, spacing_zyx, periodic_zyx));
  });
  return floatVolume(std::move(out), g);
}

nb::ndarray<nb::numpy, float> networkSdfPy(const AnyArray& image, const std::vector<double>& spacing_zyx,
                                           const std::vector<bool>& periodic_zyx, bool pad) {
  GridGeo g{};
  HostVector<float> out;
  compute([&] {
    const ImageInput in = image_mask(image);
    g = in.geo;
    out = networkSdf(ExecSpace(), in.data, distanceGeometry(g, spacing_zyx, periodic_zyx), pad);
  });
  if (pad) g = GridGeo{g.nx + 1, g.ny + 1, g.nz + 1};
  return floatVolume(std::move(out), g);
}

nb::dict extractNetworkImagePy(const AnyArray& image, const std::vector<double>& spacing_zyx, bool periodic) {
  ImageNetwork r;
  compute([&] {
    const ImageInput in = image_mask(image);
    spacingTriple(spacing_zyx);  // the record's own checks of the spacing, before any work
    r = extractNetworkRecordOfImage(in.data, distanceGeometry(in.geo, spacing_zyx, std::vector<bool>(3, periodic)),
                                    !periodic);
  });
  const GridGeo g = r.grid;
  nb::dict d = recordDict(std::move(r.record), g);
  d["sdf"] = floatVolume(std::move(r.sdf), g);
  nb::dict seconds;
  seconds["sdf"] = r.sdfSeconds;
  seconds["extract"] = r.extractSeconds;
  d["seconds"] = seconds;
  return d;
}

// The network SDF of a chunk's core from a box around it (the box cut out of the sample):
// settled when no pore distance in the core exceeds the halo, so that nothing beyond the box
// could have been nearer.
nb::tuple boxNetworkSdfPy(const AnyArray& box, const std::vector<double>& spacing_zyx,
                          const std::vector<int64_t>& core_offset_zyx, const std::vector<int64_t>& core_shape_zyx,
                          double halo) {
  if (core_offset_zyx.size() != 3 || core_shape_zyx.size() != 3)
    throw nb::value_error("core_offset_zyx and core_shape_zyx must hold three values (z, y, x)");
  GridGeo core{};
  HostVector<float> out;
  bool settled = true;
  compute([&] {
    const ImageInput in = image_mask(box);
    const int32_t ext[3] = {in.geo.nx, in.geo.ny, in.geo.nz};
    int64_t off[3], shape[3];
    for (int a = 0; a < 3; ++a) {
      off[a] = core_offset_zyx[size_t(2 - a)];
      shape[a] = core_shape_zyx[size_t(2 - a)];
      if (off[a] < 0 || shape[a] < 0 || off[a] + shape[a] > ext[a])
        throw std::runtime_error("the core must lie inside the box");
    }
    const DistanceGeometry geo = distanceGeometry(in.geo, spacing_zyx, {false, false, false});
    const HostVector<float> whole = networkSdf(ExecSpace(), in.data, geo, false);
    core = GridGeo{int32_t(shape[0]), int32_t(shape[1]), int32_t(shape[2])};
    out.resize(size_t(voxelCount(core)));
    const double reach = halo * std::min(geo.h[0], std::min(geo.h[1], geo.h[2]));
    for (int64_t z = 0; z < shape[2]; ++z)
      for (int64_t y = 0; y < shape[1]; ++y)
        for (int64_t x = 0; x < shape[0]; ++x) {
          const float v = whole[size_t(((z + off[2]) * ext[1] + y + off[1]) * ext[0] + x + off[0])];
          out[size_t((z * shape[1] + y) * shape[0] + x)] = v;
          if (v > reach || std::isinf(v)) settled = false;
        }
  });
  return nb::make_tuple(floatVolume(std::move(out), core), settled);
}

std::string poreRepr(const Pore& p) {
  char buf[128];
  std::snprintf(buf, sizeof(buf), "Pore(x=%g, y=%g, z=%g, radius=%g)", double(p.x), double(p.y), double(p.z),
                double(p.radius));
  return std::string(buf);
}

}  // namespace
}  // namespace vesk

NB_MODULE(_vesk, m) {
  using namespace vesk;
  m.doc() = docs::kModule;

  // One parallel runtime per process, owned by the main interpreter: a second interpreter
  // would share (and could shut down) the main one's. nanobind has just pointed its
  // bookkeeping at the refused interpreter's; it is pointed back at the main one's.
  static nb::detail::nb_internals* mainInternals = nullptr;
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    if (mainInternals) nb::detail::internals = mainInternals;
    throw nb::import_error(
        "_vesk cannot be imported in a subinterpreter: its parallel runtime belongs to the main interpreter");
  }
  mainInternals = nb::detail::internals;
  startRuntime();
  try {
    // From here on a failed import must not leave the runtime running.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() { teardown(); }));
    if (!runtimeNote().empty())
      nb::module_::import_("warnings").attr("warn")(runtimeNote(),
                                                    nb::module_::import_("builtins").attr("RuntimeWarning"));
  } catch (...) {
    teardown();
    throw;
  }
  m.def("finalize", &teardown, docs::kFinalize);
  m.attr("execution_space") = Kokkos::DefaultExecutionSpace::name();
  // Read by the package so its own threads and the marker rule follow the core's.
  m.attr("worker_count") = runtimeWorkers();
  m.attr("marker_depth") = double(kMarkerDepth);

  nb::class_<SDFReader>(m, "SDFReader", docs::kSdfReader).def_static("read_vti", &readVti, nb::sig("def read_vti(arg: str, /) -> tuple"), docs::kReadVti);

  nb::class_<Pore>(m, "Pore", docs::kPore)
      .def(nb::init<>())
      .def(nb::init<float, float, float, float>(), "x"_a, "y"_a, "z"_a, "radius"_a)
      .def_rw("x", &Pore::x, docs::kPoreX)
      .def_rw("y", &Pore::y, docs::kPoreY)
      .def_rw("z", &Pore::z, docs::kPoreZ)
      .def_rw("radius", &Pore::radius, docs::kPoreRadius)
      .def("__repr__", &poreRepr);

  // Spelled out so the element type reads as the bare class name.
  m.def("extract_pores", &extractPoresPy, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a,
        nb::sig("def extract_pores(sdf: ndarray[dtype=float32, order='C'], origin_zyx: collections.abc.Sequence[float], "
                "spacing_zyx: collections.abc.Sequence[float]) -> list[Pore]"),
        docs::kExtractPores);
  // The signatures below keep the documented C-order text: arrays of any layout (read-only,
  // memory-mapped, strided) are accepted and copied in C order after their shape is checked.
  m.def("segment_volume", &segmentVolumePy, "sdf"_a, "spacing_zyx"_a,
        nb::sig("def segment_volume(sdf: ndarray[dtype=float32, order='C'], spacing_zyx: "
                "collections.abc.Sequence[float]) -> numpy.ndarray[dtype=int32]"),
        docs::kSegmentVolume);
  m.def("extract_topology", &extractTopologyPy, "segmentation"_a, "shape_zyx"_a = nb::none(),
        nb::sig("def extract_topology(segmentation: ndarray[dtype=int32, order='C', writable=False], shape_zyx: "
                "collections.abc.Sequence[int] | None = None) -> numpy.ndarray[dtype=int32]"),
        docs::kExtractTopology);
  m.def("extract_pore_network", &extractPoreNetworkPy, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a,
        nb::sig("def extract_pore_network(sdf: ndarray[dtype=float32, order='C'], origin_zyx: "
                "collections.abc.Sequence[float], spacing_zyx: collections.abc.Sequence[float]) -> tuple"),
        docs::kExtractPoreNetwork);
  m.def("extract_network_flow", &extractNetworkFlowPy, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a, "u"_a, "v"_a, "w"_a,
        "p"_a, "ox"_a = nb::none(), "oy"_a = nb::none(), "oz"_a = nb::none(),
        "grad_p_zyx"_a = std::vector<double>{0.0, 0.0, 0.0},
        nb::sig("def extract_network_flow(sdf: ndarray[dtype=float32, order='C'], origin_zyx: "
                "collections.abc.Sequence[float], spacing_zyx: collections.abc.Sequence[float], u: "
                "ndarray[dtype=float64, order='C'], v: ndarray[dtype=float64, order='C'], w: ndarray[dtype=float64, "
                "order='C'], p: ndarray[dtype=float64, order='C'], ox: ndarray[dtype=float64, order='C'] | None = None, "
                "oy: ndarray[dtype=float64, order='C'] | None = None, oz: ndarray[dtype=float64, order='C'] | None = "
                "None, grad_p_zyx: collections.abc.Sequence[float] = [0.0, 0.0, 0.0]) -> dict"),
        docs::networkFlowDoc());
  m.def("extract_network", &extractNetworkPy, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a,
        nb::sig("def extract_network(sdf: ndarray[dtype=float32, order='C'], origin_zyx: "
                "collections.abc.Sequence[float], spacing_zyx: collections.abc.Sequence[float]) -> dict"),
        docs::kExtractNetwork);
  m.def("extract_network_from_labels", &extractNetworkFromLabelsPy, "sdf"_a, "labels"_a, "origin_zyx"_a,
        "spacing_zyx"_a, docs::kExtractNetworkFromLabels);
  m.def("extract_throat_images", &extractThroatImagesPy, "sdf"_a, "labels"_a, "pore_peak"_a,
        "pore_centre"_a, "origin_zyx"_a, "spacing_zyx"_a, docs::kExtractThroatImages);
  m.def("extract_network_with_flow", &extractNetworkWithFlowPy, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a, "u"_a,
        "v"_a, "w"_a, "p"_a, "ox"_a = nb::none(), "oy"_a = nb::none(), "oz"_a = nb::none(),
        "grad_p_zyx"_a = std::vector<double>{0.0, 0.0, 0.0}, docs::kExtractNetworkWithFlow);
  m.def("box_walk_ends", &boxWalkEndsPy, "sdf"_a, "global_x"_a, "global_y"_a, "global_z"_a, "global_shape_zyx"_a,
        "periodic_zyx"_a = std::vector<bool>{false, false, false}, docs::kBoxWalkEnds);
  m.def("box_walk_keys", &boxWalkKeysPy, "sdf"_a, "global_x"_a, "global_y"_a, "global_z"_a, "global_shape_zyx"_a,
        "periodic_zyx"_a, "core_offset_zyx"_a, "core_shape_zyx"_a, "outside"_a = -1, docs::kBoxWalkKeys);
  m.def("box_flood_grains", &boxFloodGrainsPy, "sdf"_a, "seeds"_a,
        "periodic_zyx"_a = std::vector<bool>{false, false, false}, docs::kBoxFloodGrains);
  m.def("number_by_first_voxel", &numberByFirstVoxelPy, "first"_a, "basin"_a, docs::kNumberByFirstVoxel);
  m.def("box_marker_components", &boxMarkerComponentsPy, "sdf"_a, "spacing_zyx"_a, docs::kBoxMarkerComponents);
  m.def("box_flood_components", &boxFloodComponentsPy, "sdf"_a, "components"_a, "owner_z"_a, "owner_y"_a,
        "owner_x"_a, "chunks_zyx"_a, "offsets"_a, "seeds"_a,
        "periodic_zyx"_a = std::vector<bool>{false, false, false}, docs::kBoxFloodComponents);
  m.def("box_key_table", &boxKeyTablePy, "keys"_a, "flood"_a, "core_offset_zyx"_a, docs::kBoxKeyTable);
  m.def("box_pieces", &boxPiecesPy, "labels"_a, docs::kBoxPieces);
  m.def("relabel_basins", &relabelBasinsPy, "labels"_a, "table"_a, "out"_a.none() = nb::none(),
        docs::kRelabelBasins);
  m.def("merge_groups", &mergeGroupsPy, "pore_radius"_a, "pore_peak"_a, "pore_centre"_a, "throat_conns"_a,
        "throat_radius"_a, "throat_face"_a, "inclusion"_a = true, "saddle_ratio"_a.none() = 0.8,
        "box_xyz"_a.none() = nb::none(), docs::kMergeGroups);
  m.def("merged_throats", &mergedThroatsPy, "throat_conns"_a, "throat_radius"_a, "throat_face"_a, "group"_a,
        docs::kMergedThroats);
  m.def("box_pores", &boxPoresPy, "sdf"_a, "peaks_zyx"_a, "global_zyx"_a, "spacing_zyx"_a, "origin_zyx"_a,
        docs::kBoxPores);
  m.def("box_interface_rows", &boxInterfaceRowsPy, "labels"_a, "sdf"_a, "lo_zyx"_a, "global_shape_zyx"_a,
        "spacing_zyx"_a, "origin_zyx"_a, "piece"_a = nb::none(), "piece_roots"_a = nb::none(),
        "piece_shift"_a = nb::none(), "pore_wraps"_a = nb::none(), "pore_centre"_a = nb::none(),
        docs::kBoxInterfaceRows);
  m.def("frames_from_links", &framesFromLinksPy, "links"_a, "starts"_a, docs::kFramesFromLinks);
  m.def("reduce_interface_rows", &reduceInterfaceRowsPy, "pairs"_a, "image"_a, "faces"_a.none(), "oriented"_a.none(),
        "wetted"_a.none(), "saddle"_a, "face"_a, "global_shape_zyx"_a, "table"_a.none() = nb::none(),
        docs::kReduceInterfaceRows);
  m.def("combine_interface_rows", &combineInterfaceRowsPy, "pairs"_a, "image"_a, "faces"_a, "oriented"_a,
        "wetted"_a, "saddle"_a, "face"_a, "global_shape_zyx"_a, "spacing_zyx"_a, "origin_zyx"_a, "pores"_a,
        "images"_a = false, docs::kCombineInterfaceRows);
  m.def("signed_distance", &signedDistancePy, "image"_a, "spacing_zyx"_a = std::vector<double>{1.0, 1.0, 1.0},
        "periodic_zyx"_a = std::vector<bool>{false, false, false}, docs::kSignedDistance);
  m.def("network_sdf", &networkSdfPy, "image"_a, "spacing_zyx"_a = std::vector<double>{1.0, 1.0, 1.0},
        "periodic_zyx"_a = std::vector<bool>{false, false, false}, "pad"_a = false, docs::kNetworkSdf);
  m.def("extract_network_image", &extractNetworkImagePy, "image"_a,
        "spacing_zyx"_a = std::vector<double>{1.0, 1.0, 1.0}, "periodic"_a = false, docs::kExtractNetworkImage);
  m.def("box_network_sdf", &boxNetworkSdfPy, "box"_a, "spacing_zyx"_a, "core_offset_zyx"_a, "core_shape_zyx"_a,
        "halo"_a, docs::kBoxNetworkSdf);
  nb::class_<StokesHandle>(m, "StokesSolver", docs::kStokesSolver)
      .def("__init__", &stokesInit, "sdf"_a, "spacing_zyx"_a = std::vector<double>{1.0, 1.0, 1.0},
           "periodic_zyx"_a = std::vector<bool>{true, true, true}, "axis"_a = "x", "viscosity"_a = 1.0)
      .def("iterate", &stokesIterate, "max_iterations"_a, "tol"_a = 1e-4, docs::kStokesIterate)
      .def("finish", &stokesFinish, docs::kStokesFinish)
      .def_prop_ro("residual_history", [](StokesHandle& h) { return solverOf(h).history(); })
      .def_prop_ro("k_history", [](StokesHandle& h) { return solverOf(h).kHistory(); })
      .def_prop_ro("pore_voxels", [](StokesHandle& h) { return solverOf(h).poreVoxels(); })
      .def_prop_ro("faces", [](StokesHandle& h) { return solverOf(h).faces(); })
      .def_prop_ro("connected", [](StokesHandle& h) { return solverOf(h).connected(); },
                   "False when a cut axis has no pore path between its two end faces, or no pore path winds round "
                   "a periodic driving axis: nothing flows.")
      .def_prop_ro("walled", [](StokesHandle& h) { return solverOf(h).walled(); },
                   "False when the flow meets no wall at all (a periodic cell of pore only): no steady flow.")
      .def_prop_ro("bytes", [](StokesHandle& h) { return solverOf(h).bytes(); })
      .def_prop_ro("multigrid_levels", [](StokesHandle& h) { return solverOf(h).multigridLevels(); })
      .def_prop_ro("status", [](StokesHandle& h) { return stokesStatus(solverOf(h)); });
}

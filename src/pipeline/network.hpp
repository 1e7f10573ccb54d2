#pragma once
// One-call extractions from a single SDF upload: the pores/labels/adjacency triple,
// and the network record (one pore per basin, throat geometry, region sizes).
#include <vector>

#include "distance/edt.hpp"
#include "grid/label_pair.hpp"
#include "pores/pore.hpp"
#include "topology/interfaces.hpp"

namespace vesk {

struct PoreNetwork {
  std::vector<Pore> pores;
  HostVector<int32_t> labels;
  std::vector<LabelPair> pairs;
};

// The host SDF (one value per voxel of g) is read in place where the runtime computes in
// host memory; pores come in flat order of their peaks.
PoreNetwork extractPoreNetwork(const float* sdf, const GridGeo& g, Float3 origin, Float3 spacing);

struct NetworkRecord {
  HostVector<int32_t> labels;
  std::vector<Pore> pores;      // basin k = label k + 1
  std::vector<int32_t> peaks;   // flat index of each basin's peak voxel
  InterfaceRecord interfaces;
};

// Pieces of the record from a segmentation still held by the runtime (the
// network-flow pipeline builds its record from its own segmentation this way).
void recordPores(NetworkRecord& rec, const ExecSpace& space, const GridGeo& g, const SdfView& sdf, const LabelView& seg,
                 const LabelView& fixedPoints, int32_t basins, Float3 origin, Float3 spacing,
                 Kokkos::View<int32_t*, MemSpace>* peakView = nullptr);
// Interfaces and region sizes (the caller hands the labels over).
void recordInterfaces(NetworkRecord& rec, const ExecSpace& space, const GridGeo& g, const SdfView& sdf,
                      const LabelView& seg, Float3 origin, Float3 spacing, int32_t basins, int32_t grains);

NetworkRecord extractNetworkRecord(HostVector<float>&& sdf, const GridGeo& g, Float3 origin, Float3 spacing);

struct ImageNetwork {
  NetworkRecord record;
  HostVector<float> sdf;  // the network SDF the record was extracted from, on `grid`
  GridGeo grid;           // the image's grid, one voxel longer along each axis with `padHigh`
  double sdfSeconds = 0.0, extractSeconds = 0.0;
};

// The record of a segmented image (1 = pore), its network SDF made inside the pipeline: the
// SDF never crosses the module boundary on the way in. `padHigh` adds the solid layer of a cut
// sample (networkSdf's); the origin is the first voxel's centre, lengths in `geo`'s spacing.
ImageNetwork extractNetworkRecordOfImage(const uint8_t* pore, const DistanceGeometry& geo, bool padHigh);

// The record of a given label volume (pore regions 1..N in the pore space, grains
// negative, 0 elsewhere): on watershed labels it equals extractNetworkRecord's.
NetworkRecord networkRecordOfLabels(HostVector<float>&& sdf, HostVector<int32_t>&& labels, const GridGeo& g,
                                    Float3 origin, Float3 spacing);

struct ThroatImages {
  InterfaceRecord throats;     // rows per (pair, periodic image class), with shifts
  std::vector<uint8_t> wraps;  // per pore: axes (bits x y z) along which it meets its own image
};

// Throats of a label volume split by periodic image, each region framed around its
// peak (`peaks`: flat index of the peak of label k + 1, a voxel of that label;
// `centres`: x y z of its pore).
ThroatImages throatImages(HostVector<float>&& sdf, HostVector<int32_t>&& labels, const std::vector<int64_t>& peaks,
                          const std::vector<double>& centres, const GridGeo& g, Float3 origin, Float3 spacing);

}  // namespace vesk

#include "topology/network.hpp"

#include "pores/detect.hpp"
#include "segmentation/segment.hpp"
#include "topology/adjacency.hpp"

namespace vesk {

PoreNetwork extractPoreNetwork(HostVector<float>&& sdfHost, int32_t nx, int32_t ny, int32_t nz, Float3 origin,
                               Float3 spacing) {
  PoreNetwork net;
  if (sdfHost.empty()) return net;
  const size_t n = sdfHost.size();
  const SdfView sdf = uploadView("sdf", sdfHost.data(), n);

  const GridGeo g{nx, ny, nz, 0};
  net.pores = extractPoresView(sdf, g, origin, spacing);
  IntView seg = segmentVolumeView(sdf, nx, ny, nz, spacing);
  net.pairs = labelPairs(seg, nx, ny, nz);
  net.labels.resize(n);
  Kokkos::deep_copy(Kokkos::View<int32_t*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(net.labels.data(), n), seg);
  return net;
}

}  // namespace vesk

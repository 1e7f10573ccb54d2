#include "topology/network.hpp"

#include "pores/detect.hpp"
#include "segmentation/segment.hpp"
#include "topology/adjacency.hpp"

namespace vesk {

PoreNetwork extractPoreNetwork(std::vector<float>&& sdfHost, int32_t nx, int32_t ny, int32_t nz, Float3 origin,
                               Float3 spacing) {
  PoreNetwork net;
  if (sdfHost.empty()) return net;
  const size_t n = sdfHost.size();
  Kokkos::View<float*, MemSpace> sdf("sdf", n);
  Kokkos::deep_copy(sdf, Kokkos::View<const float*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(sdfHost.data(), n));
  std::vector<float>().swap(sdfHost);

  const GridGeo g{nx, ny, nz, 0};
  net.pores = extractPoresView(sdf, g, origin, spacing);
  IntView seg = segmentVolumeView(sdf, nx, ny, nz, spacing);
  net.pairs = labelPairs(seg, nx, ny, nz);
  net.labels.resize(n);
  Kokkos::deep_copy(Kokkos::View<int32_t*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(net.labels.data(), n), seg);
  return net;
}

}  // namespace vesk

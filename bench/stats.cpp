// Iteration counts of the flood for one volume, and the flow pipeline's face patches (not exposed to Python):
// reads a raw little-endian float32 file of nz*ny*nx values and prints one line of key=value pairs.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "pipeline/network_flow.hpp"
#include "segmentation/segment.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s file.f32 nz ny nx flow(0|1)\n", argv[0]);
    return 2;
  }
  const int nz = std::atoi(argv[2]), ny = std::atoi(argv[3]), nx = std::atoi(argv[4]);
  const bool withFlow = std::atoi(argv[5]) != 0;
  vesk::HostVector<float> sdf(size_t(nz) * ny * nx);
  std::ifstream in(argv[1], std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(sdf.data()), std::streamsize(sdf.size() * sizeof(float)))) {
    std::fprintf(stderr, "short file\n");
    return 1;
  }
  Kokkos::initialize(argc, argv);
  {
    const vesk::Float3 spacing{1, 1, 1};
    Kokkos::View<float*, vesk::MemSpace> view("sdf", sdf.size());
    Kokkos::deep_copy(view, Kokkos::View<const float*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(sdf.data(), sdf.size()));
    const vesk::SegmentStats s = vesk::segmentVolumeView(vesk::ExecSpace(), view, vesk::GridGeo{nx, ny, nz}, spacing).stats;
    std::printf("flood_sweeps=%d", s.floodSweeps);
    if (withFlow) {
      // a uniform field is enough: the face patches depend on the geometry only
      const std::vector<double> one(sdf.size(), 1.0), zero(sdf.size(), 0.0);
      vesk::FlowFields f;
      f.u = one.data();
      f.v = f.w = f.p = zero.data();
      const double grad[3] = {0, 0, 0};
      vesk::GridGeo g{nx, ny, nz};
      const vesk::NetworkFlowResult r =
          vesk::extract_network_flow_k(sdf.data(), g, vesk::Float3{0, 0, 0}, spacing, std::move(f), grad);
      std::printf(" throats=%zu", r.throats.size());
    }
    std::printf("\n");
  }
  Kokkos::finalize();
  return 0;
}

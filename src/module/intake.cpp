#include "module/intake.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vesk {
namespace {

using HostPolicy = Kokkos::RangePolicy<Kokkos::DefaultHostExecutionSpace, Kokkos::IndexType<int64_t>>;

// With `nonFinite` given, the copy also counts the NaN and infinite values it moves.
template <class T>
HostVector<T> ndarray_to_vector(const nb::ndarray<T, nb::c_contig>& a, size_t n, int64_t* nonFinite = nullptr) {
  if (a.dtype() != nb::dtype<T>())
    throw std::runtime_error("ndarray_to_vector: array dtype does not match the expected scalar");
  HostVector<T> out(n);
  if (a.device_type() != nb::device::cpu::value)
    throw std::runtime_error("ndarray_to_vector: array is on an incompatible device for this build");
  // One contiguous block; copied by all workers so the fresh pages are touched in parallel.
  const T* src = a.data();
  T* dst = out.data();
  if (nonFinite) {
    Kokkos::parallel_reduce(
        "vesk::intake", HostPolicy(0, int64_t(n)),
        KOKKOS_LAMBDA(int64_t i, int64_t& bad) {
          const T v = src[i];
          dst[i] = v;
          bad += std::isfinite(v) ? 0 : 1;
        },
        *nonFinite);
  } else {
    Kokkos::parallel_for("vesk::intake", HostPolicy(0, int64_t(n)), KOKKOS_LAMBDA(int64_t i) { dst[i] = src[i]; });
  }
  Kokkos::fence();
  return out;
}

void requireThree(const std::vector<double>& v, const char* name) {
  if (v.size() < 3) throw std::runtime_error(std::string(name) + " must have three values (z, y, x)");
}

Float3 narrowed(const std::vector<double>& zyx) {
  return Float3{float(zyx[2]), float(zyx[1]), float(zyx[0])};
}

}  // namespace

SdfInput sdf_to_vector(const SdfArray& sdf) {
  if (sdf.ndim() != 3) throw std::runtime_error("SDF array must be 3D (Nz,Ny,Nx)");
  constexpr size_t kMaxExtent = size_t(std::numeric_limits<int32_t>::max());
  const size_t nz = sdf.shape(0), ny = sdf.shape(1), nx = sdf.shape(2);
  // Voxel indices are stored as int32 downstream.
  const bool tooLarge = nz > kMaxExtent || ny > kMaxExtent || nx > kMaxExtent ||
                        (nz * ny > 0 && (nz * ny >= (size_t(1) << 31) || nz * ny * nx >= (size_t(1) << 31)));
  if (tooLarge)
    throw std::runtime_error("SDF grid is too large: each extent must fit in int32 and the grid must hold fewer "
                             "than 2^31 voxels");
  SdfInput in;
  in.geo = GridGeo{int32_t(nx), int32_t(ny), int32_t(nz), 0};
  int64_t nonFinite = 0;
  in.values = ndarray_to_vector(sdf, nz * ny * nx, &nonFinite);
  if (nonFinite) throw std::runtime_error("sdf contains non-finite values");
  return in;
}

HostVector<int32_t> labels_to_vector(const LabelArray& labels, const GridGeo& geo) {
  if (labels.ndim() != 3 || uint32_t(labels.shape(0)) != uint32_t(geo.nz) ||
      uint32_t(labels.shape(1)) != uint32_t(geo.ny) || uint32_t(labels.shape(2)) != uint32_t(geo.nx))
    throw std::runtime_error("labels must be (Nz,Ny,Nx) matching the SDF");
  const size_t n = size_t(voxelCount(geo));
  HostVector<int32_t> out(n);
  const int32_t* src = labels.data();
  int32_t* dst = out.data();
  Kokkos::parallel_for("vesk::intake_labels", HostPolicy(0, int64_t(n)), KOKKOS_LAMBDA(int64_t i) { dst[i] = src[i]; });
  Kokkos::fence();
  return out;
}

HostVector<double> field_to_vector(const FieldArray& field, const char* name, const GridGeo& geo) {
  if (field.ndim() != 3 || uint32_t(field.shape(0)) != uint32_t(geo.nz) || uint32_t(field.shape(1)) != uint32_t(geo.ny) ||
      uint32_t(field.shape(2)) != uint32_t(geo.nx))
    throw std::runtime_error(std::string(name) + " must be (Nz,Ny,Nx) matching the SDF");
  return ndarray_to_vector(field, size_t(voxelCount(geo)));
}

Float3 originTriple(const std::vector<double>& zyx) {
  requireThree(zyx, "origin_zyx");
  const Float3 o = narrowed(zyx);
  if (!std::isfinite(o.x) || !std::isfinite(o.y) || !std::isfinite(o.z))
    throw std::runtime_error("origin_zyx values must be finite");
  return o;
}

Float3 spacingTriple(const std::vector<double>& zyx) {
  requireThree(zyx, "spacing_zyx");
  const Float3 s = narrowed(zyx);
  for (float c : {s.x, s.y, s.z})
    if (!(c > 0.0f) || !std::isfinite(c)) throw std::runtime_error("spacing_zyx values must be positive and finite");
  return s;
}

void gradientTriple(const std::vector<double>& zyx, double out[3]) {
  requireThree(zyx, "grad_p_zyx");
  out[0] = zyx[2];
  out[1] = zyx[1];
  out[2] = zyx[0];
}

}  // namespace vesk

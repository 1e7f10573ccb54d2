#include "module/intake.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vesk {
namespace {

using HostPolicy = Kokkos::RangePolicy<Kokkos::DefaultHostExecutionSpace, Kokkos::IndexType<int64_t>>;

// Flat C-order index i -> element offset of a strided array (up to three dimensions).
struct Strides {
  int64_t shape[3] = {1, 1, 1};
  int64_t stride[3] = {0, 0, 0};
  bool contiguous = true;
};

template <class Array>
Strides stridesOf(const Array& a) {
  Strides s;
  const int nd = int(a.ndim());
  int64_t expect = 1;
  for (int d = nd - 1; d >= 0; --d) {
    const int k = 3 - nd + d;
    s.shape[k] = int64_t(a.shape(size_t(d)));
    s.stride[k] = int64_t(a.stride(size_t(d)));
    if (s.shape[k] > 1 && s.stride[k] != expect) s.contiguous = false;
    expect *= s.shape[k];
  }
  return s;
}

KOKKOS_INLINE_FUNCTION int64_t offsetOf(const Strides& s, int64_t i) {
  const int64_t x = i % s.shape[2], rest = i / s.shape[2];
  return x * s.stride[2] + (rest % s.shape[1]) * s.stride[1] + (rest / s.shape[1]) * s.stride[0];
}

// Copies n elements in C order into a fresh buffer, all workers at once (the fresh pages
// are touched in parallel); with `nonFinite` it also counts NaN and infinite values.
template <class T, class Array>
HostVector<T> ndarray_to_vector(const Array& a, size_t n, int64_t* nonFinite = nullptr) {
  if (a.dtype() != nb::dtype<T>())
    throw std::runtime_error("ndarray_to_vector: array dtype does not match the expected scalar");
  if (a.device_type() != nb::device::cpu::value)
    throw std::runtime_error("ndarray_to_vector: array is on an incompatible device for this build");
  HostVector<T> out(n);
  const T* src = static_cast<const T*>(a.data());
  T* dst = out.data();
  const Strides st = stridesOf(a);
  const bool flat = st.contiguous;
  auto at = [=](int64_t i) { return flat ? src[i] : src[offsetOf(st, i)]; };
  if (nonFinite) {
    Kokkos::parallel_reduce(
        "vesk::intake::copy", HostPolicy(0, int64_t(n)),
        KOKKOS_LAMBDA(int64_t i, int64_t& bad) {
          const T v = at(i);
          dst[i] = v;
          bad += std::isfinite(v) ? 0 : 1;
        },
        *nonFinite);
  } else {
    Kokkos::parallel_for("vesk::intake::copy", HostPolicy(0, int64_t(n)), KOKKOS_LAMBDA(int64_t i) { dst[i] = at(i); });
  }
  Kokkos::fence();
  return out;
}

// NaN and infinite values among n contiguous floats or doubles (an all-ones exponent).
// Blocks of values go to the workers, each block in a plain loop the compiler vectorises.
template <class T, class Bits>
#if defined(__GNUC__)
__attribute__((noinline))  // GCC vectorises this loop only outside the kernel's lambda
#endif
Bits countBlock(const T* __restrict data, int64_t m, Bits exponent) {
  Bits found = 0;
  for (int64_t i = 0; i < m; ++i) {
    Bits bits;
    std::memcpy(&bits, data + i, sizeof bits);
    found += (bits & exponent) == exponent ? 1 : 0;
  }
  return found;
}

template <class T, class Bits>
int64_t countNonFiniteAs(const T* data, int64_t n, Bits exponent) {
  constexpr int64_t kBlock = 1 << 14;
  int64_t bad = 0;
  Kokkos::parallel_reduce(
      "vesk::intake::check", HostPolicy(0, (n + kBlock - 1) / kBlock),
      KOKKOS_LAMBDA(int64_t b, int64_t& count) {
        const int64_t end = (b + 1) * kBlock < n ? (b + 1) * kBlock : n;
        count += int64_t(countBlock(data + b * kBlock, end - b * kBlock, exponent));
      },
      bad);
  Kokkos::fence();
  return bad;
}

int64_t countNonFinite(const float* data, int64_t n) { return countNonFiniteAs(data, n, uint32_t(0x7F800000u)); }
int64_t countNonFinite(const double* data, int64_t n) {
  return countNonFiniteAs(data, n, uint64_t(0x7FF0000000000000ull));
}

// Integer labels of type S into int32, counting the values that do not fit.
template <class S>
int64_t copyLabels(const AnyArray& a, int32_t* dst, int64_t n) {
  const S* src = static_cast<const S*>(a.data());
  const Strides st = stridesOf(a);
  const bool flat = st.contiguous;
  int64_t outside = 0;
  Kokkos::parallel_reduce(
      "vesk::intake::labels", HostPolicy(0, n),
      KOKKOS_LAMBDA(int64_t i, int64_t& bad) {
        const S v = flat ? src[i] : src[offsetOf(st, i)];
        bool fits;
        if constexpr (std::is_signed<S>::value)
          fits = int64_t(v) >= std::numeric_limits<int32_t>::min() && int64_t(v) <= std::numeric_limits<int32_t>::max();
        else
          fits = uint64_t(v) <= uint64_t(std::numeric_limits<int32_t>::max());
        dst[i] = fits ? int32_t(v) : 0;
        bad += fits ? 0 : 1;
      },
      outside);
  Kokkos::fence();
  return outside;
}

// Exactly three: a fourth value is a caller's mistake (a wrong array passed), not something to drop.
void requireThree(const std::vector<double>& v, const char* name) {
  if (v.size() != 3) throw std::runtime_error(std::string(name) + " must have three values (z, y, x)");
}

Float3 narrowed(const std::vector<double>& zyx) {
  return Float3{float(zyx[2]), float(zyx[1]), float(zyx[0])};
}

}  // namespace

namespace {

GridGeo gridOfShape(size_t nz, size_t ny, size_t nx, const char* what) {
  constexpr size_t kMaxExtent = size_t(std::numeric_limits<int32_t>::max());
  // Voxel indices are stored as int32 downstream.
  const bool tooLarge = nz > kMaxExtent || ny > kMaxExtent || nx > kMaxExtent ||
                        (nz * ny > 0 && (nz * ny >= (size_t(1) << 31) || nz * ny * nx >= (size_t(1) << 31)));
  if (tooLarge)
    throw std::runtime_error(std::string(what) + " grid is too large: each extent must fit in int32 and the grid "
                             "must hold fewer than 2^31 voxels");
  return GridGeo{int32_t(nx), int32_t(ny), int32_t(nz)};
}

GridGeo sdfGrid(const SdfArray& sdf) {
  if (sdf.ndim() != 3) throw std::runtime_error("SDF array must be 3D (Nz,Ny,Nx)");
  return gridOfShape(sdf.shape(0), sdf.shape(1), sdf.shape(2), "SDF");
}

}  // namespace

SdfInput sdf_to_vector(const SdfArray& sdf) {
  SdfInput in;
  in.geo = sdfGrid(sdf);
  int64_t nonFinite = 0;
  in.values = ndarray_to_vector<float>(sdf, size_t(voxelCount(in.geo)), &nonFinite);
  if (nonFinite) throw std::runtime_error("sdf contains non-finite values");
  in.data = in.values.data();
  return in;
}

SdfInput sdf_in_place(const SdfArray& sdf) {
  const GridGeo g = sdfGrid(sdf);
  if (!stridesOf(sdf).contiguous || sdf.device_type() != nb::device::cpu::value) return sdf_to_vector(sdf);
  SdfInput in;
  in.geo = g;
  in.data = static_cast<const float*>(sdf.data());
  if (countNonFinite(in.data, voxelCount(g))) throw std::runtime_error("sdf contains non-finite values");
  return in;
}

GridGeo labels_grid(const AnyArray& labels) {
  if (labels.ndim() != 3) throw std::runtime_error("labels must be 3D (Nz,Ny,Nx)");
  return gridOfShape(labels.shape(0), labels.shape(1), labels.shape(2), "label");
}

HostVector<int32_t> labels_to_vector(const AnyArray& labels, const GridGeo& geo) {
  if (labels.ndim() != 3 || labels.shape(0) != size_t(geo.nz) || labels.shape(1) != size_t(geo.ny) ||
      labels.shape(2) != size_t(geo.nx))
    throw std::runtime_error("labels must be (Nz,Ny,Nx) matching the SDF");
  return integer_labels(labels, "labels");
}

const double* field_in_place(const FieldArray& field, const char* name, const GridGeo& geo,
                             std::vector<HostVector<double>>& copies) {
  if (field.ndim() != 3 || field.shape(0) != size_t(geo.nz) || field.shape(1) != size_t(geo.ny) ||
      field.shape(2) != size_t(geo.nx))
    throw std::runtime_error(std::string(name) + " must be (Nz,Ny,Nx) matching the SDF");
  const int64_t n = voxelCount(geo);
  int64_t nonFinite = 0;
  const double* data = nullptr;
  if (stridesOf(field).contiguous && field.device_type() == nb::device::cpu::value) {
    data = static_cast<const double*>(field.data());
    nonFinite = countNonFinite(data, n);
  } else {
    copies.push_back(ndarray_to_vector<double>(field, size_t(n), &nonFinite));
    data = copies.back().data();
  }
  if (nonFinite) throw std::runtime_error(std::string(name) + " contains non-finite values");
  return data;
}

namespace {
template <class T>
int64_t copyMask(const AnyArray& a, uint8_t* out, int64_t n) {
  const Strides st = stridesOf(a);
  const T* src = static_cast<const T*>(a.data());
  int64_t bad = 0;
  Kokkos::parallel_reduce(
      "vesk::intake::image", HostPolicy(0, n),
      [&](int64_t i, int64_t& b) {
        const T v = src[offsetOf(st, i)];
        b += !(v == T(0) || v == T(1));
        out[i] = v == T(1);
      },
      bad);
  return bad;
}
}  // namespace

ImageInput image_mask(const AnyArray& image) {
  if (image.device_type() != nb::device::cpu::value) throw std::runtime_error("the image must be in host memory");
  if (image.ndim() != 3) throw std::runtime_error("the image must be 3-D (Nz, Ny, Nx)");
  for (size_t d = 0; d < 3; ++d)
    if (image.shape(d) >= (size_t(1) << 31)) throw std::runtime_error("the image is too large");
  ImageInput in;
  in.geo = GridGeo{int32_t(image.shape(2)), int32_t(image.shape(1)), int32_t(image.shape(0))};
  const int64_t n = int64_t(image.size());
  if (n >= (int64_t(1) << 31)) throw std::runtime_error("the image must hold fewer than 2^31 voxels");
  const auto dt = image.dtype();
  if (dt == nb::dtype<bool>() && stridesOf(image).contiguous) {
    in.data = static_cast<const uint8_t*>(image.data());
    return in;
  }
  in.values.resize(size_t(n));
  int64_t bad = 0;
  if (dt == nb::dtype<bool>() || dt == nb::dtype<uint8_t>()) bad = copyMask<uint8_t>(image, in.values.data(), n);
  else if (dt == nb::dtype<int8_t>()) bad = copyMask<int8_t>(image, in.values.data(), n);
  else if (dt == nb::dtype<int16_t>()) bad = copyMask<int16_t>(image, in.values.data(), n);
  else if (dt == nb::dtype<uint16_t>()) bad = copyMask<uint16_t>(image, in.values.data(), n);
  else if (dt == nb::dtype<int32_t>()) bad = copyMask<int32_t>(image, in.values.data(), n);
  else if (dt == nb::dtype<uint32_t>()) bad = copyMask<uint32_t>(image, in.values.data(), n);
  else if (dt == nb::dtype<int64_t>()) bad = copyMask<int64_t>(image, in.values.data(), n);
  else if (dt == nb::dtype<uint64_t>()) bad = copyMask<uint64_t>(image, in.values.data(), n);
  else throw std::runtime_error("the image must be boolean or integer 0/1");
  if (bad) throw std::runtime_error("the image must hold only 0 (solid) and 1 (pore)");
  in.data = in.values.data();
  return in;
}

HostVector<int32_t> integer_labels(const AnyArray& labels, const char* what) {
  if (labels.device_type() != nb::device::cpu::value)
    throw std::runtime_error(std::string(what) + " must be in host memory");
  const int64_t n = int64_t(labels.size());
  HostVector<int32_t> out(static_cast<size_t>(n));
  const auto dt = labels.dtype();
  int64_t outside = 0;
  if (dt == nb::dtype<int32_t>()) outside = copyLabels<int32_t>(labels, out.data(), n);
  else if (dt == nb::dtype<int64_t>()) outside = copyLabels<int64_t>(labels, out.data(), n);
  else if (dt == nb::dtype<int16_t>()) outside = copyLabels<int16_t>(labels, out.data(), n);
  else if (dt == nb::dtype<int8_t>()) outside = copyLabels<int8_t>(labels, out.data(), n);
  else if (dt == nb::dtype<uint64_t>()) outside = copyLabels<uint64_t>(labels, out.data(), n);
  else if (dt == nb::dtype<uint32_t>()) outside = copyLabels<uint32_t>(labels, out.data(), n);
  else if (dt == nb::dtype<uint16_t>()) outside = copyLabels<uint16_t>(labels, out.data(), n);
  else if (dt == nb::dtype<uint8_t>()) outside = copyLabels<uint8_t>(labels, out.data(), n);
  else
    throw std::runtime_error(std::string(what) + " must hold integer labels (" +
                             (dt.code == uint8_t(nb::dlpack::dtype_code::Float) ? "floats are not converted" : "got "
                              "another type") + ")");
  if (outside)
    throw std::runtime_error(std::string(what) + " holds " + std::to_string(outside) +
                             " labels outside the int32 range");
  return out;
}

const int32_t* int32_in_place(const AnyArray& labels, const char* what, HostVector<int32_t>& copy) {
  if (labels.dtype() == nb::dtype<int32_t>() && stridesOf(labels).contiguous &&
      labels.device_type() == nb::device::cpu::value)
    return static_cast<const int32_t*>(labels.data());
  copy = integer_labels(labels, what);
  return copy.data();
}

Float3 originTriple(const std::vector<double>& zyx) {
  requireThree(zyx, "origin_zyx");
  const Float3 o = narrowed(zyx);
  if (!std::isfinite(o.x) || !std::isfinite(o.y) || !std::isfinite(o.z)) {
    for (int i = 0; i < 3; ++i)
      if (!std::isfinite(zyx[size_t(i)])) throw std::runtime_error("origin_zyx values must be finite");
    throw std::runtime_error("origin_zyx values must lie within the float32 range");  // finite, e.g. 1e300
  }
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
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(zyx[size_t(i)])) throw std::runtime_error("grad_p_zyx values must be finite");
  out[0] = zyx[2];
  out[1] = zyx[1];
  out[2] = zyx[0];
}

}  // namespace vesk

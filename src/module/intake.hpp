#pragma once
// Argument intake: Python arrays and triples become checked host data.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <vector>

#include "grid/grid.hpp"

namespace vesk {

namespace nb = nanobind;

// Read-only and strided arrays are taken as they are (a memory-mapped or broadcast view
// is never copied before its shape is checked); other dtypes are converted on the way in.
using SdfArray = nb::ndarray<const float>;
using FieldArray = nb::ndarray<const double>;
// Labels of any dtype: integers are taken when they fit in int32, anything else is refused.
using AnyArray = nb::ndarray<nb::ro>;

struct SdfInput {
  HostVector<float> values;  // flat x-fastest; empty when the caller's array is read in place
  GridGeo geo;
  const float* data = nullptr;  // the values: `values` or the caller's array
};

// A copy of the SDF (the pipelines that index by label read only this copy).
SdfInput sdf_to_vector(const SdfArray& sdf);
// The caller's C-contiguous host array itself, checked, without a copy; other layouts
// are copied. For pipelines whose every index stays in range whatever the values, so
// that another thread writing the array meanwhile cannot make them read out of bounds.
SdfInput sdf_in_place(const SdfArray& sdf);
// A field on the SDF's grid, checked: the caller's C-contiguous host array itself, or a
// copy (other layouts) kept in `copies`.
const double* field_in_place(const FieldArray& field, const char* name, const GridGeo& geo,
                             std::vector<HostVector<double>>& copies);
// A label volume on the SDF's grid, copied (the kernels index by label: the caller's
// array must not change under them).
HostVector<int32_t> labels_to_vector(const AnyArray& labels, const GridGeo& geo);
// The grid of a label volume given on its own (3-D, fewer than 2^31 voxels).
GridGeo labels_grid(const AnyArray& labels);
// A segmentation of any integer dtype and layout as int32 values, x fastest; `what`
// names it in messages.
HostVector<int32_t> integer_labels(const AnyArray& labels, const char* what);
// The same read in place when it is already C-contiguous int32 in host memory (`copy` stays
// empty), else converted into `copy`; the values x fastest.
const int32_t* int32_in_place(const AnyArray& labels, const char* what, HostVector<int32_t>& copy);

// A two-phase image (bool, or integers 0 and 1; pore = 1) as one byte a voxel, x fastest:
// the caller's C-contiguous bool or uint8 array itself, else a checked copy.
struct ImageInput {
  HostVector<uint8_t> values;  // empty when the caller's array is read in place
  GridGeo geo;
  const uint8_t* data = nullptr;
};
ImageInput image_mask(const AnyArray& image);

// First three values of a z-y-x sequence, reversed to x, y, z.
Float3 originTriple(const std::vector<double>& zyx);
Float3 spacingTriple(const std::vector<double>& zyx);
void gradientTriple(const std::vector<double>& zyx, double out[3]);

}  // namespace vesk

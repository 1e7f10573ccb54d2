#pragma once
// Hand-over of result buffers to NumPy without copying: the buffer moves into a
// heap holder owned by a capsule that the array keeps alive.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "grid/grid.hpp"
#include "grid/label_pair.hpp"

namespace vesk {

namespace nb = nanobind;

namespace detail {

template <class Holder>
void deleteHolder(void* p) {
  delete static_cast<Holder*>(p);
}

inline void capsuleDestructor(PyObject* capsule) {
  auto deleter = reinterpret_cast<void (*)(void*)>(PyCapsule_GetContext(capsule));
  void* holder = PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule));
  if (deleter) deleter(holder);
}

// Takes ownership of `holder`; the returned array's capsule frees it exactly once.
template <class T, class Holder>
nb::ndarray<nb::numpy, T> adoptHolder(Holder* holder, T* data, std::initializer_list<size_t> shape,
                                      const int64_t* strides) {
  PyObject* capsule = PyCapsule_New(holder, "vesk.buffer", &capsuleDestructor);
  if (!capsule) {
    delete holder;
    throw nb::python_error();
  }
  if (PyCapsule_SetContext(capsule, reinterpret_cast<void*>(&deleteHolder<Holder>)) != 0) {
    PyCapsule_SetDestructor(capsule, nullptr);
    Py_DECREF(capsule);
    delete holder;
    throw nb::python_error();
  }
  nb::object owner = nb::steal(capsule);
  return nb::ndarray<nb::numpy, T>(data, shape.size(), shape.begin(), owner, strides);
}

}  // namespace detail

// A buffer cut down after its work (a sort-unique, a filter) would keep its whole capacity alive for as
// long as Python holds the array: a box's key table held ten times its size, which a Dask worker keeps for
// every chunk until the stage's results are gathered. Such a buffer is copied to its size first.
template <class V>
void trimmed(V& values) {
  if (values.capacity() - values.size() > values.size() / 4 + 4096) values.shrink_to_fit();
}

template <class T, class Alloc>
nb::ndarray<nb::numpy, T> adoptAsArray(std::vector<T, Alloc>&& values, std::initializer_list<size_t> shape,
                                       const int64_t* strides = nullptr) {
  trimmed(values);
  auto* holder = new std::vector<T, Alloc>(std::move(values));
  values = std::vector<T, Alloc>();
  return detail::adoptHolder<T>(holder, holder->data(), shape, strides);
}

// (M, 2) int32 view of a pair vector.
inline nb::ndarray<nb::numpy, int32_t> adoptAsArray(std::vector<LabelPair>&& pairs) {
  trimmed(pairs);
  auto* holder = new std::vector<LabelPair>(std::move(pairs));
  pairs = std::vector<LabelPair>();
  const int64_t strides[2] = {2, 1};
  return detail::adoptHolder<int32_t>(holder, reinterpret_cast<int32_t*>(holder->data()), {holder->size(), 2},
                                      strides);
}

// (Nz, Ny, Nx) label volume with explicit element strides.
inline nb::ndarray<nb::numpy, int32_t> adoptLabelVolume(HostVector<int32_t>&& labels, int32_t nx, int32_t ny,
                                                        int32_t nz) {
  const int64_t strides[3] = {int64_t(ny) * nx, nx, 1};
  return adoptAsArray(std::move(labels), {size_t(nz), size_t(ny), size_t(nx)}, strides);
}

}  // namespace vesk

#pragma once
// Moving data between host buffers and runtime views. Where the runtime computes
// in host memory, uploads are the host memory itself (no copy).
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "grid/grid.hpp"

namespace vesk {

// Host data as a read-only runtime view: the host memory itself where the
// runtime computes in host memory, an upload into a view named `label` otherwise.
// The host buffer must outlive the view.
template <class T>
Kokkos::View<const T*, MemSpace> uploadView(const std::string& label, const T* data, size_t n) {
  const Kokkos::View<const T*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged> host(data, n);
  return Kokkos::create_mirror_view_and_copy(MemSpace(), host, label);
}

template <class Vector>
Kokkos::View<const typename Vector::value_type*, MemSpace> uploadView(const std::string& label, const Vector& host) {
  return uploadView(label, host.data(), host.size());
}

// A runtime view of n elements left uninitialised, for buffers whose every element is
// written before it is read.
template <class T>
Kokkos::View<T*, MemSpace> freshView(const std::string& label, size_t n) {
  return Kokkos::View<T*, MemSpace>(Kokkos::view_alloc(Kokkos::WithoutInitializing, label), n);
}

// A runtime view that owns a copy of a host vector (the host vector may go away).
template <class Vector>
Kokkos::View<typename Vector::value_type*, MemSpace> uploadCopy(const std::string& label, const Vector& host) {
  using T = typename Vector::value_type;
  const Kokkos::View<T*, MemSpace> out = freshView<T>(label, host.size());
  if (!host.empty())
    Kokkos::deep_copy(out, Kokkos::View<const T*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(host.data(), host.size()));
  return out;
}

// A runtime view whose contents end up in a host vector: the vector's own memory where the
// runtime computes in host memory (handed over without a copy), a separate view otherwise.
// The view's values start undefined.
template <class T>
class HostBacked {
 public:
  HostBacked(const std::string& label, size_t n) : host_(n) {
    if constexpr (kHostAccessible)
      view_ = Kokkos::View<T*, MemSpace>(host_.data(), n);
    else
      view_ = Kokkos::View<T*, MemSpace>(Kokkos::view_alloc(Kokkos::WithoutInitializing, label), n);
  }
  const Kokkos::View<T*, MemSpace>& view() const { return view_; }
  // The host vector with the view's contents; the view is released.
  HostVector<T> release() {
    if constexpr (!kHostAccessible)
      Kokkos::deep_copy(Kokkos::View<T*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(host_.data(), host_.size()), view_);
    view_ = Kokkos::View<T*, MemSpace>();
    return std::move(host_);
  }

 private:
  static constexpr bool kHostAccessible = Kokkos::SpaceAccessibility<Kokkos::HostSpace, MemSpace>::accessible;
  HostVector<T> host_;
  Kokkos::View<T*, MemSpace> view_;
};

// Copies the first n elements of a runtime view into host memory at `out`.
template <class T, class... P>
void copyToHost(std::remove_const_t<T>* out, const Kokkos::View<T*, P...>& view, size_t n) {
  if (n == 0) return;
  Kokkos::deep_copy(Kokkos::View<std::remove_const_t<T>*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(out, n),
                    Kokkos::subview(view, std::make_pair(size_t(0), n)));
}

// A runtime view's contents as a host vector (std::vector or HostVector).
template <class Vector = void, class T, class... P>
auto toHost(const Kokkos::View<T*, P...>& view) {
  using Out = std::conditional_t<std::is_void<Vector>::value, std::vector<std::remove_const_t<T>>, Vector>;
  Out out(view.extent(0));
  copyToHost(out.data(), view, out.size());
  return out;
}

}  // namespace vesk

#pragma once
// The voxel grid every kernel shares: extents, periodic wrap, x-fastest flat
// index, stencils and node-centred physical positions.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "grid/kokkos_compat.hpp"

namespace vesk {

using ExecSpace = Kokkos::DefaultExecutionSpace;
using MemSpace = ExecSpace::memory_space;
using Policy1D = Kokkos::RangePolicy<ExecSpace, Kokkos::IndexType<int64_t>>;
// Bounds are (x, y, z); iterating left-fastest walks memory in flat order.
using Policy3D = Kokkos::MDRangePolicy<ExecSpace, Kokkos::Rank<3, Kokkos::Iterate::Left, Kokkos::Iterate::Left>>;

// Large host buffers are always overwritten right after allocation: skipping the
// value-initialisation of std::vector saves a full single-threaded pass over them.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  // Volumes are first touched in parallel kernels: on 4 KiB pages that is one page fault per
  // 4 KiB. Large buffers ask for transparent huge pages (where the system gives them on
  // request), which are faulted in 2 MiB at a time.
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugeFrom) return std::allocator<T>::allocate(n);
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, bytes) != 0) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only: refused or ignored, the buffer is as good
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugeFrom)
      std::allocator<T>::deallocate(p, n);
    else
      std::free(p);
  }
  static constexpr std::size_t kHugePage = std::size_t(2) << 20, kHugeFrom = std::size_t(8) << 20;
};
template <class T, class U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
  return false;
}
template <class T>
using HostVector = std::vector<T, DefaultInitAllocator<T>>;

using SdfView = Kokkos::View<const float*, MemSpace>;
using IntView = Kokkos::View<int32_t*, MemSpace>;
using LabelView = Kokkos::View<const int32_t*, MemSpace>;  // labels read, never written
using LongView = Kokkos::View<int64_t*, MemSpace>;
using FlagView = Kokkos::View<int32_t, MemSpace>;

// Raises a change flag. Reading first keeps every worker from writing, and
// bouncing, the shared cache line once the flag is up.
KOKKOS_INLINE_FUNCTION void raiseFlag(const FlagView& flag) {
  if (flag() == 0) flag() = 1;
}

// A profiling region for one pipeline stage, closed however the stage is left.
class ProfilingRegion {
 public:
  explicit ProfilingRegion(const char* name) { Kokkos::Profiling::pushRegion(name); }
  ~ProfilingRegion() { Kokkos::Profiling::popRegion(); }
  ProfilingRegion(const ProfilingRegion&) = delete;
  ProfilingRegion& operator=(const ProfilingRegion&) = delete;
};

struct GridGeo {
  int32_t nx;
  int32_t ny;
  int32_t nz;
};

struct Float3 {
  float x, y, z;
};

KOKKOS_INLINE_FUNCTION int32_t wrap(int32_t a, int32_t n) {
  if (a >= 0 && a < n) return a;  // the common case needs no division
  int32_t r = a % n;
  return r < 0 ? r + n : r;
}

KOKKOS_INLINE_FUNCTION int64_t flatIndex(const GridGeo& g, int32_t x, int32_t y, int32_t z) {
  const int64_t X = wrap(x, g.nx), Y = wrap(y, g.ny), Z = wrap(z, g.nz);
  return (Z * g.ny + Y) * g.nx + X;
}

KOKKOS_INLINE_FUNCTION int64_t voxelCount(const GridGeo& g) {
  return int64_t(g.nx) * g.ny * g.nz;
}

// Coordinates of a flat index (1-D kernels).
KOKKOS_INLINE_FUNCTION void coordsOf(const GridGeo& g, int64_t k, int32_t& x, int32_t& y, int32_t& z) {
  x = int32_t(k % g.nx);
  y = int32_t((k / g.nx) % g.ny);
  z = int32_t(k / (int64_t(g.nx) * g.ny));
}

// Division of 32-bit numbers by a divisor fixed for a kernel: one multiply instead of a
// division (Lemire, Kaser and Kurz 2019; exact for every 32-bit numerator).
struct Divisor32 {
  uint64_t m;
  uint32_t d;
  explicit Divisor32(uint32_t divisor) : m(divisor > 1 ? ~uint64_t(0) / divisor + 1 : 0), d(divisor) {}
  KOKKOS_INLINE_FUNCTION uint32_t quotient(uint32_t a) const {
    return d > 1 ? uint32_t((static_cast<unsigned __int128>(m) * a) >> 64) : a;
  }
};

// Periodic images for the network (interfaces, merging, and in Python vesk.network.image_count):
// the number of box lengths to the nearest image of an offset, halves to even, and the offset to
// that image. The flow pipeline keeps a rounding of its own (flow/flow_rounding.hpp).
KOKKOS_INLINE_FUNCTION double imageCount(double d, double box) { return std::nearbyint(d / box); }
KOKKOS_INLINE_FUNCTION double minimumImage(double d, double box) { return d - box * imageCount(d, box); }

// Node-centred position: (c + f) * spacing + origin, each step rounded to float32.
KOKKOS_INLINE_FUNCTION float physical(int32_t c, float f, float spacing, float origin) {
  const float a = float(c) + f;
  const float b = a * spacing;
  return b + origin;
}

// Wrapped neighbour of an in-range coordinate a, one step d in {-1, 0, +1}:
// the same as wrap(a + d, n) without a division.
KOKKOS_INLINE_FUNCTION int32_t stepWrap(int32_t a, int d, int32_t n) {
  const int32_t b = a + d;
  return b < 0 ? n - 1 : (b >= n ? 0 : b);
}

// Flat offsets of the 3x3x3 block around an in-range voxel, periodic:
// at(dx, dy, dz) == flatIndex(g, x + dx, y + dy, z + dz).
struct Block27 {
  int64_t xs[3], ys[3], zs[3];
  KOKKOS_INLINE_FUNCTION int64_t at(int dx, int dy, int dz) const { return zs[dz + 1] + ys[dy + 1] + xs[dx + 1]; }
};

KOKKOS_INLINE_FUNCTION Block27 blockAround(const GridGeo& g, int32_t x, int32_t y, int32_t z) {
  Block27 b;
  for (int d = -1; d <= 1; ++d) {
    b.xs[d + 1] = stepWrap(x, d, g.nx);
    b.ys[d + 1] = int64_t(stepWrap(y, d, g.ny)) * g.nx;
    b.zs[d + 1] = int64_t(stepWrap(z, d, g.nz)) * g.ny * g.nx;
  }
  return b;
}

// The +x, +y and +z neighbours (periodic) of the voxels of x-row r = z * ny + y, for
// kernels that go row by row: along(a, x) == flatIndex(g, x + (a == 0), y + (a == 1), z + (a == 2)).
struct ForwardRow {
  int64_t row, rowY, rowZ;  // flat index of x = 0 in this row, the next y and the next z
  int32_t nx;
  KOKKOS_INLINE_FUNCTION int64_t along(int a, int32_t x) const {
    return a == 0 ? row + stepWrap(x, 1, nx) : (a == 1 ? rowY : rowZ) + x;
  }
};

KOKKOS_INLINE_FUNCTION ForwardRow forwardRow(const GridGeo& g, int64_t r) {
  const int32_t y = int32_t(r % g.ny), z = int32_t(r / g.ny);
  return ForwardRow{r * g.nx, (int64_t(z) * g.ny + stepWrap(y, 1, g.ny)) * g.nx,
                    (int64_t(stepWrap(z, 1, g.nz)) * g.ny + y) * g.nx, g.nx};
}

inline Policy3D gridPolicy(const ExecSpace& space, const GridGeo& g) {
  return Policy3D(space, {0, 0, 0}, {g.nx, g.ny, g.nz});
}

}  // namespace vesk

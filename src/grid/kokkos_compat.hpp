#pragma once
// The code is written against the Kokkos 4 API. Kokkos 3.4 (the version Debian
// ships inside trilinos) lacks a few entry points; they are supplied here and
// nowhere else.
#include <Kokkos_Core.hpp>

#if KOKKOS_VERSION < 30700
namespace Kokkos {

class InitializationSettings {
 public:
  InitializationSettings& set_num_threads(int n) {
    num_threads_ = n;
    return *this;
  }
  bool has_num_threads() const { return num_threads_ > 0; }
  int get_num_threads() const { return num_threads_; }

 private:
  int num_threads_ = -1;
};

inline void initialize(InitializationSettings const& settings) {
  InitArguments args;
  args.num_threads = settings.has_num_threads() ? settings.get_num_threads() : -1;
  initialize(args);
}

// 3.4 forgets that it ran: "finalised" is "was seen running and is not any more".
// Every bring-up of this module asks this before anything else, so the sighting
// is recorded while the runtime is up.
inline bool is_finalized() {
  static bool seenRunning = false;
  if (is_initialized()) {
    seenRunning = true;
    return false;
  }
  return seenRunning;
}

template <class T>
KOKKOS_INLINE_FUNCTION void atomic_min(T* const dest, const T val) {
  (void)atomic_fetch_min(dest, val);
}

}  // namespace Kokkos
#endif

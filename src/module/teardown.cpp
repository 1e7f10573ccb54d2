#include "module/teardown.hpp"

#include <stdexcept>

#include "grid/kokkos_compat.hpp"
#include "module/thread_policy.hpp"

namespace vesk {

std::set<LiveObject*>& liveObjects() {
  static auto* objects = new std::set<LiveObject*>();  // never destroyed: used during interpreter exit
  return *objects;
}

std::vector<std::function<void()>>& teardownHooks() {
  static auto* hooks = new std::vector<std::function<void()>>();
  return *hooks;
}

void teardown() {
  const std::vector<LiveObject*> snapshot(liveObjects().begin(), liveObjects().end());
  for (LiveObject* obj : snapshot)
    if (liveObjects().count(obj)) obj->release();  // an earlier release may have removed it
  for (auto& hook : teardownHooks()) hook();
  if (Kokkos::is_initialized() && !Kokkos::is_finalized()) Kokkos::finalize();
}

void bringUpRuntime() {
  if (Kokkos::is_finalized())
    throw std::runtime_error(
        "the parallel runtime has been finalised in this process; _vesk cannot be imported again");
  if (Kokkos::is_initialized()) return;
  Kokkos::InitializationSettings settings;
  const int threads = defaultThreadCount();
  if (threads > 0) settings.set_num_threads(threads);
  Kokkos::initialize(settings);
}

}  // namespace vesk

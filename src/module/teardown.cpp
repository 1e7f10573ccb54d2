#include "module/teardown.hpp"

#include <stdexcept>

#include "module/runtime.hpp"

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
  stopRuntime();
}

}  // namespace vesk

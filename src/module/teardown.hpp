#pragma once
// Deterministic teardown: release registered live objects, run the hooks, then
// shut the parallel runtime down once.
#include <functional>
#include <set>
#include <vector>

namespace vesk {

class LiveObject {
 public:
  virtual ~LiveObject() = default;
  virtual void release() = 0;
};

std::set<LiveObject*>& liveObjects();
std::vector<std::function<void()>>& teardownHooks();

// Body of finalize() and of the interpreter-exit hook. Idempotent.
void teardown();

}  // namespace vesk

#pragma once
// Cooperative cancellation: a caller asks (Ctrl-C), pipelines check between stages.
#include <atomic>
#include <stdexcept>

namespace vesk {

struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("the computation was interrupted") {}
};

inline std::atomic<bool>& cancelRequested() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Between stages: a stage is never cut short, so every view is consistent when this throws.
inline void checkCancel() {
  if (cancelRequested().load(std::memory_order_relaxed)) throw Cancelled();
}

}  // namespace vesk

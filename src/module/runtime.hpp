#pragma once
// The parallel runtime lives on one thread of its own. Kokkos' Threads backend accepts
// work only from the thread that brought it up, so every call, from whichever Python
// thread, hands its computation to this thread and waits (without the GIL; calls are
// served one at a time). While waiting, the main thread keeps answering signals:
// Ctrl-C cancels the computation at its next stage boundary and raises
// KeyboardInterrupt; the runtime stays usable.
#include <functional>
#include <string>

namespace vesk {

// Starts the runtime thread and initialises Kokkos on it (worker count from the
// policy). Throws with Kokkos' message when that fails.
void startRuntime();

// Runs `job` on the runtime thread; the GIL must be held on entry (it is released while
// waiting). Rethrows the job's exception; returns false when Ctrl-C interrupted the
// call (the KeyboardInterrupt is then the pending Python error).
bool runOnRuntime(const std::function<void()>& job);

// Finalises Kokkos on the runtime thread and ends it. Idempotent; a forked child only
// forgets it.
void stopRuntime();

// Throws RuntimeError when no computation is possible (finalised, or a forked child).
void requireRuntime();

int runtimeWorkers();

// Empty, or why the worker count differs from what was asked for.
const std::string& runtimeNote();

}  // namespace vesk

#pragma once
// Deterministic teardown: shut the parallel runtime down once.

namespace vesk {

// Body of finalize() and of the interpreter-exit hook. Idempotent.
void teardown();

}  // namespace vesk

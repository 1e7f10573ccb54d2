#include "module/teardown.hpp"

#include "module/runtime.hpp"

namespace vesk {

void teardown() { stopRuntime(); }

}  // namespace vesk

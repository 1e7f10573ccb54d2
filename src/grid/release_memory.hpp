#pragma once
// Freed heap pages go back to the system. glibc raises its mmap threshold to the size of the
// last large block freed (up to 32 MiB), so a solver's set-up temporaries end up on the heap,
// and what they leave free there stays resident unless trimmed.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vesk {

inline void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vesk

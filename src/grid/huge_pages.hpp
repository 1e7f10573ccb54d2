#pragma once
// Large buffers that are written in full right after allocation.
#include <cstddef>

namespace vesk {

// Asks the system to back the 2 MiB-aligned part of [p, p + bytes) with huge pages, for
// buffers of 4 MiB and more not touched yet. A pipeline call allocates hundreds of MB of
// fresh buffers, and each 4 KiB page costs a fault on first touch; with 2 MiB pages that
// is 512 times fewer faults (NumPy does the same for its large arrays). Only a hint: the
// system's transparent huge page setting decides, and nothing changes where it is "never"
// or the platform has no such advice.
void adviseHugePages(void* p, size_t bytes);

}  // namespace vesk

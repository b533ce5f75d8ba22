#pragma once
// The C allocator's settings of the program's processes, set once at start-up by main.

#include <malloc.h>

namespace qv::rt {

// Blocks of up to 9 MiB (listing pages, their channel messages, transfer buffers, the 8 MiB
// part of a relayed copy with its string's terminator) come from the heap and are reused
// there. With glibc's defaults each block above 128 KiB is mapped afresh and unmapped when
// freed, so every page of a listing paid for faulting in new memory.
// Free memory above 64 MiB at the top of the heap is still given back to the system.
inline void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 9 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace qv::rt

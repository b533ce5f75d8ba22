#pragma once
// The C allocator's settings of the program's processes, set once at start-up by main.

#include <malloc.h>

namespace qv::rt {

// Blocks of up to 9 MiB (listing pages, their channel messages, transfer buffers, the 8 MiB
// part of a relayed copy with its string's terminator) come from the heap and are reused
// there. With glibc's defaults each block above 128 KiB is mapped afresh and unmapped when
// freed, so every page of a listing paid for faulting in new memory.
// Free memory above 64 MiB at the top of the heap is still given back to the system.
// Two arenas at most: by default every thread gets an arena of its own, and the work of one
// task moves between the runtime's threads (a listing page parsed on one, the next on another,
// a folder's table built on a blocking thread), so each arena keeps its own high-water mark of
// blocks that no other thread reuses: a sync cycle over 20,000 unchanged files peaked about a
// third higher for it. Small blocks still come from each thread's own cache, without a lock.
inline void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 9 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace qv::rt

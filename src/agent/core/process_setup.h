#pragma once

namespace bm::agent {

// Memory freed at the top of the heap would go back to the system at once, and a busy
// channel allocates it again moments later: each round trip costs system calls and a
// flush of every CPU's address cache. Up to this much stays until the reaper's pass
// hands it back (or more is free).
inline constexpr int kHeapTrimThreshold = 32 * 1024 * 1024;
void defer_heap_trimming();

}  // namespace bm::agent

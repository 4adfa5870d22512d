#pragma once
#include <sys/resource.h>

#include <optional>

namespace bm::agent {

inline constexpr rlim_t kOpenFileTarget = 65536;

// The soft limit to set for RLIMIT_NOFILE: min(hard, 65536) when the soft limit is
// below it, otherwise nothing (the limit is never lowered).
std::optional<rlim_t> raised_open_file_limit(rlimit current);

// Raises the soft open-file limit; a failure is a warning on standard error.
void raise_open_file_limit();

// The allocator would give each of the runtime's many worker threads an arena of its
// own, and memory freed in an arena mostly stays with the process: across edge
// sessions that grew the agent several times over. One shared arena keeps it flat
// (small allocations still go through each thread's own cache). Call before any
// thread is started.
inline constexpr int kAllocatorArenas = 1;
void limit_allocator_arenas();

// Memory freed at the top of the heap would go back to the system at once, and a busy
// channel allocates it again moments later: each round trip costs system calls and a
// flush of every CPU's address cache. Up to this much stays until the reaper's pass
// hands it back (or more is free).
inline constexpr int kHeapTrimThreshold = 32 * 1024 * 1024;
void defer_heap_trimming();

}  // namespace bm::agent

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

// Memory freed at the top of the heap would go back to the system at once, and a busy
// channel allocates it again moments later: each round trip costs system calls and a
// flush of every CPU's address cache. Up to this much stays until the reaper's pass
// hands it back (or more is free).
inline constexpr int kHeapTrimThreshold = 32 * 1024 * 1024;
void defer_heap_trimming();

}  // namespace bm::agent

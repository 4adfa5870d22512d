#pragma once
// The open-file limit of a server process: the usual soft limit of 1,024 is far below
// what a busy server holds, so it is raised towards the hard limit at start.
#include <sys/resource.h>

#include <optional>

namespace bm {

inline constexpr rlim_t kOpenFileTarget = 65536;

// The soft limit to set for RLIMIT_NOFILE: min(hard, 65536) when the soft limit is
// below it, otherwise nothing (the limit is never lowered).
std::optional<rlim_t> raised_open_file_limit(rlimit current);

// Raises the soft open-file limit; a failure is a warning on standard error.
void raise_open_file_limit();

}  // namespace bm

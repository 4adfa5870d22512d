#pragma once
// Waiting for another process to end, by a handle on the process itself rather than by
// its number, so a new process that is given the same number is never mistaken for it
// (a pidfd on Linux, a kqueue process event on macOS).
#include <sys/types.h>

#include "common/error.h"

namespace bm::platform {

// Blocks until the process has ended. Returns at once when it no longer exists; the
// error says why the process could not be watched.
Result<void> wait_for_process_end(pid_t pid);

}  // namespace bm::platform

#pragma once
// A pair of descriptors for waking an event loop from another thread: a write to one end
// makes the other readable. An event counter on Linux (linux/), a pipe on macOS (macos/).
// Both ends are non-blocking and closed on exec.
#include "common/error.h"

namespace bm::platform {

struct WakeDescriptors {
  int read_end = -1;
  int write_end = -1;
};

// Fails only when the process is out of descriptors.
Result<WakeDescriptors> open_wake_descriptors();

}  // namespace bm::platform

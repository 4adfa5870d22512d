#pragma once
// The wait of a reader that another thread stops through a wake descriptor: until `fd`
// can be read or `wake` is signalled. It uses poll(), never select(): select's sets hold
// only descriptors below FD_SETSIZE (1,024), while the agent raises its descriptor limit
// to 65,536, so a device opened late could have any number.
#include "common/error.h"

namespace bm::platform {

enum class WaitOutcome { Readable, Woken };

// Waits without a time limit; an interrupted wait goes on waiting. Woken wins when both
// are ready.
Result<WaitOutcome> wait_readable_or_woken(int fd, int wake);

}  // namespace bm::platform

/*
 * Blocks in poll until one of two descriptors has an event, checking the wake one first.
 */
#include "platform/wake_wait.h"

#include <poll.h>

#include <cerrno>

namespace bm::platform {

Result<WaitOutcome> wait_readable_or_woken(int fd, int wake) {
  for (;;) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + os_error_text(errno));
    }
    if (watched[1].revents != 0) return WaitOutcome::Woken;
    // Errors and hang-ups count too, so the reader's next read meets them.
    if (watched[0].revents != 0) return WaitOutcome::Readable;
  }
}

}  // namespace bm::platform

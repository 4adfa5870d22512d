/*
 * Blocks without a time limit until a process ends, by polling a pidfd that turns readable at the
 * exit.
 */
#include "platform/process_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace bm::platform {

Result<void> wait_for_process_end(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // No process has this id any more, so the wait is already over.
    if (errno == ESRCH) return {};
    return fail(os_error_text(errno));
  }
  pollfd watched{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&watched, 1, -1)) < 0 && errno == EINTR) {
  }
  // Kept before close, which may overwrite errno.
  int error = errno;
  ::close(fd);
  if (ready < 0) return fail(os_error_text(error));
  return {};
}

}  // namespace bm::platform

// A pipe: macOS has no event counter descriptor.
#ifdef __APPLE__
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/wake_descriptors.h"

namespace bm::platform {

Result<WakeDescriptors> open_wake_descriptors() {
  int fds[2];
  if (::pipe(fds) != 0) return fail("pipe: " + os_error_text(errno));
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return WakeDescriptors{fds[0], fds[1]};
}

}  // namespace bm::platform
#endif  // __APPLE__

// An event counter rather than a pipe: a pipe's wake-up tells the scheduler that the
// waker is about to sleep, which a capture thread handing over packets is not. The two
// ends are one counter under two descriptors, so each can be closed on its own.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/wake_descriptors.h"

namespace bm::platform {

Result<WakeDescriptors> open_wake_descriptors() {
  int counter = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (counter < 0) return fail("eventfd: " + os_error_text(errno));
  int copy = ::fcntl(counter, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    std::string message = "fcntl: " + os_error_text(errno);
    ::close(counter);
    return fail(std::move(message));
  }
  return WakeDescriptors{counter, copy};
}

}  // namespace bm::platform

/*
 * Loops over write until the view is empty, so an empty buffer succeeds without any system call.
 */
#include "common/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace bm {

Result<void> write_all_to_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace bm

/*
 * Both readers open a descriptor, hold it in a wrapper that closes it on every return, and pass it
 * to one shared loop that gathers the bytes under a size cap. The plain reader gives the largest
 * possible string size as its cap. The guarded one checks the opened descriptor before it reads a
 * byte.
 */
#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace bm {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads until end of file, failing once more than max_bytes arrived.
Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Needed even after a size check, because a file can grow while it is read; exactly max_bytes
    // still passes.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail(fmt::format("file is larger than {} bytes", max_bytes));
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(os_error_text(errno));
  return read_all(file.fd, std::string().max_size());
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps open() from waiting for a FIFO's writer; the type check follows.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return fail(os_error_text(errno));
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(file.fd, &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes)
    return fail(fmt::format("file is larger than {} bytes", max_bytes));
  int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  return read_all(file.fd, max_bytes);
}

}  // namespace bm

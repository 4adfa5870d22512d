#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace bm {
namespace {

// Reads from fd to its end, or fails once more than max_bytes arrive.
Result<std::string> read_to_end(int fd, std::size_t max_bytes) {
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (content.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail(fmt::format("the file is larger than {} bytes", max_bytes));
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(os_error_text(errno));
  return read_to_end(file.fd, std::string().max_size());
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) {
    if (errno == ELOOP) return fail("it is a symbolic link");
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return fail(fmt::format("the file is larger than {} bytes", max_bytes));
  // The size may still grow while it is read; read_to_end keeps to the limit.
  return read_to_end(file.fd, max_bytes);
}

}  // namespace bm

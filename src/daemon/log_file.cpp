#include "daemon/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace bm::daemon {

Result<UniqueFd> open_log_file(const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO at the path cannot hold the daemon in open().
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                     kLogFileMode));
  if (!fd) return fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(os_error_text(EINVAL));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return fd;
}

Result<void> make_directories(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), kDirectoryMode) == 0 || errno == EEXIST) continue;
    return fail(os_error_text(errno));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

}  // namespace bm::daemon

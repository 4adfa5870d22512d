/*
 * Opens log files without following a link at the last step, and keeps one descriptor per log.
 * AppendedLog goes through open_log_file both at first and after a rotation, so a reopened file
 * passes the same checks.
 */
#include "daemon/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/fd_write.h"
#include "daemon/refused_link.h"

namespace bm::daemon {

Result<UniqueFd> open_log_file(const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO at the path cannot hold the daemon in open().
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                     kLogFileMode));
  if (!fd) {
    // Saved first, because the lstat in refused_link_text can overwrite errno.
    const int error = errno;
    return fail(refused_link_text(path).value_or(fmt::format("cannot open {}: {}", path.string(), os_error_text(error))));
  }
  struct stat info {};
  // Asks the descriptor and not the path, so the file checked is the file written.
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(os_error_text(EINVAL));
  // Non-blocking mode was only for open(); writes use the ordinary mode.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return fd;
}

Result<std::shared_ptr<AppendedLog>> AppendedLog::open(std::filesystem::path path) {
  auto fd = open_log_file(path);
  if (!fd) return std::unexpected(fd.error());
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<AppendedLog>(new AppendedLog(std::move(path), std::move(*fd)));
}

Result<void> AppendedLog::reopen() {
  // The new file is opened before the old descriptor is given up: on failure writes go on into the
  // old file.
  auto fd = open_log_file(path_);
  if (!fd) return std::unexpected(fd.error());
  fd_ = std::move(*fd);
  return {};
}

void AppendedLog::write(std::string_view text) {
  if (auto written = write_all_to_fd(fd_.get(), text); !written) {
    std::string note = fmt::format("{}: a write was lost: {}\n", path_.filename().string(), written.error().message);
    // Nowhere left to report a failure of this write.
    [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, note.data(), note.size());
  }
}

Result<void> make_directories(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    // For "/a/b" this tries "/" and "/a" before "/a/b". EEXIST also comes back for a plain file,
    // which the S_ISDIR check below catches at the last step.
    if (::mkdir(partial.c_str(), kDirectoryMode) == 0 || errno == EEXIST) continue;
    return fail(os_error_text(errno));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

}  // namespace bm::daemon

/*
 * Takes the lock through a chain of descriptors: the directory is opened and examined, the file is
 * opened relative to it, and the lock is then tried without waiting. The caller gets an error, an
 * empty optional when the lock is taken, or an object whose descriptor holds the lock.
 */
#include "utility/window/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <string>

namespace bm::utility::gui {
namespace {

Result<UniqueFd> open_private_directory(const std::filesystem::path& directory) {
  // An existing directory is normal after an earlier run, so EEXIST passes; its owner and mode are
  // judged below.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", directory.string(), os_error_text(errno)));
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(fmt::format("cannot open {}: {}", directory.string(), os_error_text(errno)));
  struct stat info {};
  // The open descriptor is examined, not the path, so the result applies to the same directory
  // that openat uses later.
  if (::fstat(dir.get(), &info) != 0)
    return fail(fmt::format("cannot read {}: {}", directory.string(), os_error_text(errno)));
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(fmt::format("{} is not private to this user", directory.string()));
  return dir;
}

}  // namespace

std::filesystem::path default_lock_directory() {
  return std::filesystem::temp_directory_path() / fmt::format("brindlemoors-end-utility-{}", ::geteuid());
}

Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& directory) {
  auto dir = open_private_directory(directory);
  if (!dir) return std::unexpected(dir.error());
  const std::string name(kLockFileName);
  UniqueFd file(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file)
    return fail(fmt::format("cannot open the lock file in {}: {}", directory.string(), os_error_text(errno)));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail(fmt::format("the lock file in {} is not a regular file", directory.string()));
  // LOCK_NB makes a held lock return at once with EWOULDBLOCK, the one failure that is not
  // reported as an error.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return fail(fmt::format("cannot lock the lock file in {}: {}", directory.string(), os_error_text(errno)));
  }
  const std::string pid = std::to_string(::getpid());
  // Written only under the lock, so a process that loses cannot wipe the holder's id. Without
  // truncation, 99 written over 4321 would read 9921.
  if (::ftruncate(file.get(), 0) != 0 || ::pwrite(file.get(), pid.data(), pid.size(), 0) < 0) {
    // The process id is for people only; the lock holds without it.
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(file)));
}

}  // namespace bm::utility::gui

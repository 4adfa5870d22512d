#pragma once
// The single-instance lock of the window: an exclusive flock on a file in a directory
// private to the user. The kernel drops the lock when its holder ends, so a file left by
// a crashed run never blocks a later start.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace bm::utility::gui {

inline constexpr std::string_view kLockFileName = "brindlemoors-end-utility.lock";

// "brindlemoors-end-utility-UID" under the temporary directory.
std::filesystem::path default_lock_directory();

class InstanceLock {
 public:
  // Creates `directory` (mode 0700) when missing and refuses one that is a symbolic link,
  // belongs to another user or others may write to. Then opens the lock file without
  // following a symbolic link (mode 0600) and takes the lock. nullopt: another process
  // holds it. The file then holds this process's id.
  static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& directory);

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;
  // Closing the descriptor releases the lock. The file stays: removing it would let a
  // starting process lock an inode that a third one can no longer find.
  ~InstanceLock() = default;

 private:
  explicit InstanceLock(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};

}  // namespace bm::utility::gui

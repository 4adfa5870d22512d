#pragma once
// Notices that the application was deleted, so that the daemon can stop and remove its
// own service job. Deciding on a passing error would remove a working installation, so
// the application's folder must be gone (ENOENT or ENOTDIR) on two polls in a row and
// the daemon's own executable must be gone too.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>

#include <asio/awaitable.hpp>

#include "daemon/supervisor_clock.h"

namespace bm::daemon {

inline constexpr std::chrono::seconds kRemovalPoll{5};

// The grandparent of the executable's directory (the application bundle when the daemon
// lies in its Contents/MacOS), or the directory itself when it has none.
std::filesystem::path removal_watch_path(const std::filesystem::path& exe_directory);

// 0 when the path's own metadata can be read, else the errno of the attempt.
using PathProbe = std::function<int(const std::filesystem::path&)>;
int lstat_error(const std::filesystem::path& path);

inline bool path_gone(int error) { return error == ENOENT || error == ENOTDIR; }

struct AppRemovalWatch {
  std::filesystem::path watched;
  std::filesystem::path executable;
  PathProbe probe = lstat_error;
};

// Logs what it watches, then completes once the application is gone. Cancellable.
asio::awaitable<void> watch_app_removed(AppRemovalWatch watch, SupervisorClock& clock);

}  // namespace bm::daemon

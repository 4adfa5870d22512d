#pragma once
// Opens the daemon's log files for appending. Root writes them in a directory others may
// reach, so a symlink, FIFO or device planted at the path is refused instead of followed.
#include <filesystem>

#include "common/error.h"
#include "common/unique_fd.h"

namespace bm::daemon {

// Logs are readable by the owner's group, never by everyone.
inline constexpr unsigned kLogFileMode = 0640;
inline constexpr unsigned kDirectoryMode = 0755;

// Appends to the regular file at path, creating it with kLogFileMode; the error is the
// system's text.
Result<UniqueFd> open_log_file(const std::filesystem::path& path);

// Creates path and its missing parents with kDirectoryMode; an existing directory is fine.
Result<void> make_directories(const std::filesystem::path& path);

}  // namespace bm::daemon

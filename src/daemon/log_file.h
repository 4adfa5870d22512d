#pragma once
// Opens the daemon's log files for appending. Root writes them in a directory others may
// reach, so a symlink, FIFO or device planted at the path is refused instead of followed.
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace bm::daemon {

// Logs are readable by the owner's group, never by everyone.
inline constexpr unsigned kLogFileMode = 0640;
inline constexpr unsigned kDirectoryMode = 0755;

// Appends to the regular file at path, creating it with kLogFileMode; the error names
// the file (and a symbolic link there as refused).
Result<UniqueFd> open_log_file(const std::filesystem::path& path);

// A log file written by appending through one descriptor that reopen() replaces after a
// rotation moved the file aside, so later writes go to the new file.
class AppendedLog {
 public:
  static Result<std::shared_ptr<AppendedLog>> open(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  Result<void> reopen();
  // Appends text; a failed write is noted on standard error and the text is lost.
  void write(std::string_view text);

 private:
  AppendedLog(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Creates path and its missing parents with kDirectoryMode; an existing directory is fine.
Result<void> make_directories(const std::filesystem::path& path);

}  // namespace bm::daemon

#pragma once
// Where a downloaded installer package is kept: a private updates directory of the
// running user, and a file name made safe from the package's URL.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::utility {

// The URL's last path segment without query or fragment, "%20" read as a space, only
// letters, digits, space, ".", "_" and "-" kept, leading dots removed;
// "brindlemoors-update.pkg" when nothing is left.
std::string package_file_name(std::string_view url);

// An open handle on the updates directory: created when missing, then required to be a
// real directory (not a symbolic link) owned by the running user, and set to mode 0700.
class UpdatesDirectory {
 public:
  static Result<UpdatesDirectory> open(const std::filesystem::path& path);
  ~UpdatesDirectory();
  UpdatesDirectory(UpdatesDirectory&& other) noexcept;
  UpdatesDirectory& operator=(UpdatesDirectory&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  UpdatesDirectory(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace bm::utility

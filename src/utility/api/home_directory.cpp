/*
 * Creates the path one component at a time from the front, then checks what the whole path names.
 */
#include "utility/api/home_directory.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace bm::utility {

Result<void> ensure_home_directory(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    // An existing component is accepted whatever its kind; the check below judges the last one.
    // The umask can still narrow the mode.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  struct stat info {};
  // lstat reports a link itself, where stat would report its target.
  if (::lstat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is not a directory", path.string()));
  return {};
}

}  // namespace bm::utility

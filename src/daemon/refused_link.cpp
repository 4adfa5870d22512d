/*
 * Uses lstat, which looks at the link itself; a missing path or another kind of file gives no
 * message.
 */
#include "daemon/refused_link.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace bm::daemon {

std::optional<std::string> refused_link_text(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  return fmt::format("{} is a symbolic link; a symbolic link is refused there", path.string());
}

}  // namespace bm::daemon

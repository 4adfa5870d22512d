/*
 * Derives a plain file name from a package URL and opens the updates directory as a handle that
 * its object owns. UpdatesDirectory::open creates the path, opens it and then checks the owner and
 * mode on the open handle instead of the path, so the checks and later use concern the same
 * directory.
 */
#include "utility/updater/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace bm::utility {

std::string package_file_name(std::string_view url) {
  std::string_view segment = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  segment = segment.substr(0, segment.find_first_of("?#"));
  std::string spaced;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Other escapes are not decoded; they just lose the percent sign below. `My%20App%2B.pkg?x=1`
    // becomes `My App2B.pkg`.
    if (segment.substr(i, 3) == "%20") {
      spaced += ' ';
      i += 2;
    } else {
      spaced += segment[i];
    }
  }
  std::string name;
  for (char c : spaced) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                c == '.' || c == '_' || c == '-';
    if (keep) name += c;
  }
  // For a name of dots alone the search gives npos, and erase then removes everything, which leads
  // to the default name.
  name.erase(0, name.find_first_not_of('.'));
  return name.empty() ? std::string("brindlemoors-update.pkg") : name;
}

Result<UpdatesDirectory> UpdatesDirectory::open(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(fmt::format("failed to create {}: {}", path.string(), os_error_text(ec.value())));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("the updates directory {} is not a private directory of this user: {}", path.string(),
                            os_error_text(errno)));
  }
  // Takes over the descriptor at once, so the error returns below close it through the destructor.
  UpdatesDirectory dir(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("the updates directory {} is not a private directory of this user", path.string()));
  // The mask includes the set-id and sticky bits, so a directory carrying one of those is reset
  // too.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    return fail(fmt::format("failed to create {}: {}", path.string(), os_error_text(errno)));
  return dir;
}

UpdatesDirectory::~UpdatesDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

UpdatesDirectory::UpdatesDirectory(UpdatesDirectory&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  // Leaves the source without a descriptor; otherwise both destructors would close the same
  // number.
  other.fd_ = -1;
}

}  // namespace bm::utility

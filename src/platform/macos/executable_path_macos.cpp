#include "platform/executable_path.h"

#include <mach-o/dyld.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace bm::platform {

Result<std::filesystem::path> own_executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return fail("the executable path does not fit");
  char resolved[PATH_MAX];
  if (::realpath(buffer.data(), resolved) == nullptr) return fail(os_error_text(errno));
  return std::filesystem::path(resolved);
}

std::optional<std::filesystem::path> resolver_file_directory() { return std::filesystem::path("/etc/resolver"); }

}  // namespace bm::platform

/*
 * Finds the running program's own path and resolves its symbolic links with realpath.
 */
#include <mach-o/dyld.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/executable_path.h"

namespace bm::platform {

Result<std::filesystem::path> own_executable_path() {
  uint32_t size = 0;
  // With a size of 0 this call only stores the needed length, terminator included, which sizes the
  // buffer for the second call.
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return fail("the executable path does not fit");
  char resolved[PATH_MAX];
  if (::realpath(raw.c_str(), resolved) == nullptr) return fail(os_error_text(errno));
  return std::filesystem::path(resolved);
}

}  // namespace bm::platform

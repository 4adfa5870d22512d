#include <system_error>

#include "platform/executable_path.h"

namespace bm::platform {

Result<std::filesystem::path> own_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(os_error_text(error.value()));
  return path;
}

}  // namespace bm::platform

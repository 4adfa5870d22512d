/*
 * Reads the kernel's /proc/self/exe link, so the answer depends neither on argv[0] nor on the
 * working directory.
 */
#include "platform/executable_path.h"

namespace bm::platform {

Result<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return self;
}

}  // namespace bm::platform

/*
 * Gives the fixed resolver directory of macOS, without checking that it exists.
 */
#include "platform/resolver_directory.h"

namespace bm::platform {

std::optional<std::filesystem::path> resolver_file_directory() { return std::filesystem::path("/etc/resolver"); }

}  // namespace bm::platform

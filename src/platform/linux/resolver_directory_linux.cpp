/*
 * Names no resolver file directory on Linux: the optional is always empty.
 */
#include "platform/resolver_directory.h"

namespace bm::platform {

std::optional<std::filesystem::path> resolver_file_directory() { return std::nullopt; }

}  // namespace bm::platform

#pragma once
// The home directory as the routes that write into it create it: missing components
// made with an explicit mode, and the result must be a real directory, not a link.
#include <filesystem>

#include "common/error.h"

namespace bm::utility {

Result<void> ensure_home_directory(const std::filesystem::path& path);

}  // namespace bm::utility

#pragma once
// The absolute path of the running program's executable file.
#include <filesystem>

#include "common/error.h"

namespace bm::platform {

Result<std::filesystem::path> own_executable_path();

}  // namespace bm::platform

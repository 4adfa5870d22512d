#pragma once
// Where the running program's own executable is, so it can start itself again.
#include <filesystem>

#include "common/error.h"

namespace bm::platform {

// The absolute path of the running executable, symbolic links resolved.
Result<std::filesystem::path> own_executable_path();

}  // namespace bm::platform

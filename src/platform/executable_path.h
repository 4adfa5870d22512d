#pragma once
// Where this process's own program file lies, and whether the system reads per-domain
// DNS resolver files.
#include <filesystem>
#include <optional>

#include "common/error.h"

namespace bm::platform {

// The absolute path of the running program, symlinks resolved.
Result<std::filesystem::path> own_executable_path();

// The directory of per-domain resolver files ("/etc/resolver" on macOS); none on
// systems whose resolver has no such files.
std::optional<std::filesystem::path> resolver_file_directory();

}  // namespace bm::platform

#pragma once
// Whether the system reads per-domain DNS resolver files, and where.
#include <filesystem>
#include <optional>

namespace bm::platform {

// "/etc/resolver" on macOS; none on systems whose resolver has no such files.
std::optional<std::filesystem::path> resolver_file_directory();

}  // namespace bm::platform

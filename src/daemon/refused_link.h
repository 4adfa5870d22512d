#pragma once
// The daemon opens its configuration and its logs without following a symbolic link at
// the last step of the path. The system's answer ("Too many levels of symbolic links")
// names neither the file nor the reason, so refusals say both.
#include <filesystem>
#include <optional>
#include <string>

namespace bm::daemon {

// When path is a symbolic link: the message that names it and says it is refused.
std::optional<std::string> refused_link_text(const std::filesystem::path& path);

}  // namespace bm::daemon

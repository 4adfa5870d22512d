#pragma once
// The daemon's command line: "--config PATH"; other arguments are skipped.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bm::daemon {

inline constexpr std::string_view kUsage = "Usage: brindlemoors-end-daemon --config <path/to/brindlemoors-end.yaml>";

// The value of the last "--config" that has one (arguments after the program name).
std::optional<std::string> config_path_from_arguments(std::span<const std::string> arguments);

}  // namespace bm::daemon

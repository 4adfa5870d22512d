#pragma once
// What the launchd and systemd service managers share: running one control command and
// reading its output lines.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/command_runner.h"

namespace bm::platform {

// A control command that hangs must not hold a route or a subcommand for ever.
inline constexpr std::chrono::milliseconds kServiceCommandTimeLimit{std::chrono::minutes(2)};

// Runs argv: success gives `success`; a command that cannot run gives "Failed to run
// {tool}: {reason}"; a non-zero end gives its standard error (invalid UTF-8 replaced).
Result<std::string> run_service_command(CommandRunner& runner, const std::vector<std::string>& argv,
                                        std::string_view tool, std::string_view success);

// Lines split at each line feed, a carriage return that ends a line removed.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace bm::platform

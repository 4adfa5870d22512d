#pragma once
// The ioreg command that prints the platform expert device, and the reading of its
// IOPlatformUUID property.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/command_runner.h"

namespace bm::platform {

std::vector<std::string> ioreg_platform_expert_argv();

// The value of the first line naming IOPlatformUUID that has at least four pieces when
// split at double quotes (the fourth piece, as printed, not trimmed). Invalid UTF-8 is
// replaced; a carriage return before a line feed is not part of the line.
Result<std::string> parse_ioreg_platform_uuid(std::string_view output);

// Runs ioreg through the runner, with an empty environment, and reads the UUID from what
// it printed (its exit status is not examined). A failure to start it gives
// "Failed to run ioreg: {}".
Result<std::string> machine_uuid_from_ioreg(CommandRunner& runner);

}  // namespace bm::platform

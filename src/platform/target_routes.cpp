#include "platform/target_routes.h"

#include <bit>

#include <fmt/format.h>

#include "common/utf8.h"

namespace bm::platform {

int prefix_length(Ipv4Address mask) { return std::popcount(mask.to_uint32()); }

std::string route_destination(const Ipv4Range& range) {
  return fmt::format("{}/{}", range.network.to_string(), prefix_length(range.mask));
}

void add_target_route(CommandRunner& runner, const Ipv4Range& range, PacketDeviceReport& report) {
  RouteCommand command = target_route_command(range);
  Result<ProcessOutput> outcome = runner.run(command.argv);
  if (!outcome) {
    report.error(fmt::format("Failed to execute {}: {}", command.name, outcome.error().message));
  } else if (outcome->exit_code != 0) {
    report.error(fmt::format("{} failed: {}", command.name, replace_invalid_utf8(outcome->standard_error)));
  } else {
    report.info(command.success_text);
  }
}

}  // namespace bm::platform

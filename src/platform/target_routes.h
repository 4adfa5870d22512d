#pragma once
// Routes that send the target networks to the loopback interface. The agent adds one per
// target network on every edge-session attempt and never removes them.
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/packet_device.h"

namespace bm::platform {

struct RouteCommand {
  std::vector<std::string> argv;  // absolute program path first
  std::string name;               // how log lines name the command, e.g. "route add"
  std::string success_text;       // the log line when it succeeds
};

// The number of one bits of the mask (non-contiguous masks count their bits).
int prefix_length(Ipv4Address mask);
// "172.21.0.0/16": the network as written, a slash and the prefix length.
std::string route_destination(const Ipv4Range& range);

// This system's command for the route of one target network.
RouteCommand target_route_command(const Ipv4Range& range);

// Runs the route command and reports its outcome; a failure never stops the caller.
void add_target_route(CommandRunner& runner, const Ipv4Range& range, PacketDeviceReport& report);

}  // namespace bm::platform

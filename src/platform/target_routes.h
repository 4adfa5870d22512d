#pragma once
// Routes that send the target networks to the loopback interface. The agent adds one per
// target network on every edge-session attempt, never one that would take over a
// network or route of the host, and removes what it added when it ends.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"
#include "platform/packet_device.h"

namespace bm::platform {

struct RouteCommand {
  std::vector<std::string> argv;  // absolute program path first
  std::string success_text;       // the log line when it succeeds
  // The log lines when it cannot be started and when it fails, each with "{}" for the
  // error: "Failed to execute route add: {}", "route add failed: {}".
  std::string not_started_text;
  std::string failed_text;

  std::string not_started_line(std::string_view error) const;
  std::string failed_line(std::string_view error) const;
};

// The number of one bits of the mask (non-contiguous masks count their bits).
int prefix_length(Ipv4Address mask);
// "172.21.0.0/16": the network as written, a slash and the prefix length.
std::string route_destination(const Ipv4Range& range);

// The range with the host bits beyond its prefix cleared: the network a route names.
Ipv4Range route_network(const Ipv4Range& range);

// This system's command for the route of one target network, and the one removing it.
RouteCommand target_route_command(const Ipv4Range& range);
RouteCommand target_route_delete_command(const Ipv4Range& range);

// Runs the route command and reports its outcome; a failure never stops the caller.
// True when the route was added.
bool add_target_route(CommandRunner& runner, const Ipv4Range& range, PacketDeviceReport& report);

// An IPv4 network of one of this host's interfaces.
struct HostNetwork {
  std::string interface;
  Ipv4Range network;  // host bits cleared
};

// The networks of every interface that is up, the loopback interface left out.
std::vector<HostNetwork> host_networks();

// The first host network that shares addresses with the range (contains it, lies in it
// or equals it): routing the range to the loopback interface would cut the host off
// from those addresses.
std::optional<HostNetwork> overlapping_host_network(const Ipv4Range& range, std::span<const HostNetwork> networks);

// A route for exactly the range's network that leads anywhere but the loopback
// interface (the system's own line for it), where adding ours would replace it.
std::optional<std::string> existing_route_elsewhere(CommandRunner& runner, const Ipv4Range& range);

// Why the range must not be routed to the loopback interface ("the network
// 10.231.0.0/24 of eth0", "the route ..."), or nothing when it may.
std::optional<std::string> target_route_conflict(CommandRunner& runner, const Ipv4Range& range);

}  // namespace bm::platform

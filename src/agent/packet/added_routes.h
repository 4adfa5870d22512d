#pragma once
// The target-network routes this agent added, removed when the process ends (through
// exit_process or a stop signal) so that none outlives it.
#include "platform/command_runner.h"
#include "platform/packet_device.h"

namespace bm::agent {

// Remembers a route once (edge-session attempts add the same routes again).
void remember_added_route(platform::CommandRunner& runner, const platform::Ipv4Range& range);

// Removes every remembered route; failures are written to standard error.
void remove_added_routes();

}  // namespace bm::agent

#pragma once
// The macOS route command for a target network, built as plain data so every system can
// check it.
#include "platform/target_routes.h"

namespace bm::platform {

// /sbin/route add NET/P 127.0.0.1
RouteCommand macos_route_add_command(const Ipv4Range& range);
// /sbin/route delete NET/P 127.0.0.1
RouteCommand macos_route_delete_command(const Ipv4Range& range);

}  // namespace bm::platform

#include "platform/macos/route_commands.h"

namespace bm::platform {

RouteCommand target_route_command(const Ipv4Range& range) { return macos_route_add_command(range); }

RouteCommand target_route_delete_command(const Ipv4Range& range) { return macos_route_delete_command(range); }

// "route add" fails on an existing route and never replaces it.
std::optional<std::string> existing_route_elsewhere(CommandRunner&, const Ipv4Range&) { return std::nullopt; }

}  // namespace bm::platform

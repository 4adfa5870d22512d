#include "platform/macos/route_commands.h"

namespace bm::platform {

RouteCommand target_route_command(const Ipv4Range& range) { return macos_route_add_command(range); }

}  // namespace bm::platform

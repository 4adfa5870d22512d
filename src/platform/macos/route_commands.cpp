#include "platform/macos/route_commands.h"

#include <fmt/format.h>

namespace bm::platform {

RouteCommand macos_route_add_command(const Ipv4Range& range) {
  std::string destination = route_destination(range);
  // The success text is complete, since the destination is known; the failure texts keep their {}
  // because a reason exists only after the run.
  return RouteCommand{{"/sbin/route", "add", destination, "127.0.0.1"},
                      fmt::format("route add {} 127.0.0.1 succeeded", destination),
                      "Failed to execute route add: {}",
                      "route add failed: {}"};
}

RouteCommand macos_route_delete_command(const Ipv4Range& range) {
  std::string destination = route_destination(range);
  return RouteCommand{{"/sbin/route", "delete", destination, "127.0.0.1"},
                      fmt::format("route delete {} 127.0.0.1 succeeded", destination),
                      "Failed to execute route delete: {}",
                      "route delete failed: {}"};
}

}  // namespace bm::platform

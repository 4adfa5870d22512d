#include <fmt/format.h>

#include "platform/route_listing.h"

#include "platform/target_routes.h"

namespace bm::platform {

// ip refuses a network with host bits beyond its prefix, so the route names the network
// with them cleared. Without "src" the kernel would pick a source address that injected
// replies to 127.0.0.1 never match.
RouteCommand target_route_command(const Ipv4Range& range) {
  std::string destination = route_destination(route_network(range));
  return RouteCommand{
      {"/usr/sbin/ip", "route", "replace", destination, "dev", "lo", "src", "127.0.0.1"},
      fmt::format("ip route replace {} dev lo src 127.0.0.1 succeeded", destination),
      "Failed to execute ip route replace: {}",
      "ip route replace failed: {}"};
}

RouteCommand target_route_delete_command(const Ipv4Range& range) {
  // "dev lo": only our own route goes, never one that replaced it meanwhile.
  std::string destination = route_destination(route_network(range));
  return RouteCommand{{"/usr/sbin/ip", "route", "del", destination, "dev", "lo"},
                      fmt::format("ip route del {} dev lo succeeded", destination),
                      "Failed to execute ip route del: {}",
                      "ip route del failed: {}"};
}

// "ip route replace" would replace every route for exactly this destination.
std::optional<std::string> existing_route_elsewhere(CommandRunner& runner, const Ipv4Range& range) {
  std::string destination = route_destination(route_network(range));
  auto shown = runner.run({"/usr/sbin/ip", "-4", "route", "show", "exact", destination, "table", "main"});
  // Unknown is not a conflict: the route command that follows fails the same way and says so.
  if (!shown || shown->exit_code != 0) return std::nullopt;
  return route_not_to_loopback(shown->standard_output);
}

}  // namespace bm::platform

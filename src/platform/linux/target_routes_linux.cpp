#include <fmt/format.h>

#include "platform/target_routes.h"

namespace bm::platform {

// ip refuses a network with host bits beyond its prefix, so the route names the network
// with them cleared. Without "src" the kernel would pick a source address that injected
// replies to 127.0.0.1 never match.
RouteCommand target_route_command(const Ipv4Range& range) {
  int prefix = prefix_length(range.mask);
  std::uint32_t prefix_mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  Ipv4Range network{Ipv4Address::from_uint32(range.network.to_uint32() & prefix_mask), range.mask};
  std::string destination = route_destination(network);
  return RouteCommand{
      {"/usr/sbin/ip", "route", "replace", destination, "dev", "lo", "src", "127.0.0.1"},
      "ip route replace",
      fmt::format("ip route replace {} dev lo src 127.0.0.1 succeeded", destination)};
}

}  // namespace bm::platform

/*
 * Decides whether a target network may be routed to the loopback interface, and adds that route.
 * target_route_conflict compares the range with the host's interface networks and then asks for an
 * existing route; add_target_route runs the system's route command and reports how it went. The
 * two do not call each other, so a caller has to check for a conflict before it adds. Addresses
 * are compared as host-order integers, and nothing is kept between calls.
 */
#include "platform/target_routes.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "common/utf8.h"

namespace bm::platform {

std::string RouteCommand::not_started_line(std::string_view error) const {
  return fmt::format(fmt::runtime(not_started_text), error);
}

std::string RouteCommand::failed_line(std::string_view error) const {
  return fmt::format(fmt::runtime(failed_text), error);
}

int prefix_length(Ipv4Address mask) { return std::popcount(mask.to_uint32()); }

std::string route_destination(const Ipv4Range& range) {
  return fmt::format("{}/{}", range.network.to_string(), prefix_length(range.mask));
}

namespace {

// Shifting a 32-bit value by 32 is undefined, so prefix 0 is answered apart. Prefix 24 shifts by 8
// and gives 255.255.255.0.
std::uint32_t prefix_mask(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

}  // namespace

Ipv4Range route_network(const Ipv4Range& range) {
  return Ipv4Range{Ipv4Address::from_uint32(range.network.to_uint32() & prefix_mask(prefix_length(range.mask))),
                   range.mask};
}

bool add_target_route(CommandRunner& runner, const Ipv4Range& range, PacketDeviceReport& report) {
  RouteCommand command = target_route_command(range);
  Result<ProcessOutput> outcome = runner.run(command.argv);
  if (!outcome) {
    report.error(command.not_started_line(outcome.error().message));
  } else if (outcome->exit_code != 0) {
    report.error(command.failed_line(replace_invalid_utf8(outcome->standard_error)));
  } else {
    report.info(command.success_text);
    return true;
  }
  return false;
}

std::vector<HostNetwork> host_networks() {
  std::vector<HostNetwork> networks;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return networks;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface entry may have no address, so the null checks come before the family is read.
    if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP)) continue;
    auto address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    auto mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
    Ipv4Range network{Ipv4Address::from_uint32(ntohl(address) & ntohl(mask)), Ipv4Address::from_uint32(ntohl(mask))};
    // ifa_name points into the list, so the string has to be made before freeifaddrs releases it.
    networks.push_back({entry->ifa_name, network});
  }
  ::freeifaddrs(list);
  return networks;
}

std::optional<HostNetwork> overlapping_host_network(const Ipv4Range& range, std::span<const HostNetwork> networks) {
  const Ipv4Range target = route_network(range);
  for (const HostNetwork& host : networks) {
    // Two prefixes share addresses exactly when they agree on the bits of the shorter one.
    const std::uint32_t shorter = prefix_mask(std::min(prefix_length(host.network.mask), prefix_length(target.mask)));
    if (((host.network.network.to_uint32() ^ target.network.to_uint32()) & shorter) == 0) return host;
  }
  return std::nullopt;
}

std::optional<std::string> target_route_conflict(CommandRunner& runner, const Ipv4Range& range) {
  const auto networks = host_networks();
  if (auto host = overlapping_host_network(range, networks))
    return fmt::format("the network {} of {}", route_destination(host->network), host->interface);
  if (auto route = existing_route_elsewhere(runner, range)) return fmt::format("the route \"{}\"", *route);
  return std::nullopt;
}

}  // namespace bm::platform

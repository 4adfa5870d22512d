// Target networks against the host's own networks and routes, in a network namespace
// with an interface of its own: nothing of the host is taken over, and the routes the
// agent added go when the process ends.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/packet/packet_handler.h"
#include "agent/support/captured_log.h"
#include "common/process_exit.h"
#include "common/process_runner.h"
#include "agent/packet/support/fake_packet_device.h"
#include "platform/route_listing.h"
#include "platform/target_routes.h"
#include "support/private_namespaces.h"

namespace bm::agent {
namespace {

platform::Ipv4Range cidr(const char* network, const char* mask) {
  return {*Ipv4Address::parse(network), *Ipv4Address::parse(mask)};
}

TEST(TargetRouteConflicts, a_host_network_that_shares_addresses_with_the_range_is_found) {
  const std::vector<platform::HostNetwork> host{{"eth0", cidr("10.231.0.0", "255.255.255.0")},
                                                {"wlan0", cidr("192.168.1.0", "255.255.255.0")}};
  struct Case {
    const char* network;
    const char* mask;
    const char* want;  // the interface, or "" for none
  };
  for (const Case& c : std::vector<Case>{{"10.231.0.0", "255.255.255.0", "eth0"},
                                         {"10.0.0.0", "255.0.0.0", "eth0"},
                                         {"10.231.0.128", "255.255.255.128", "eth0"},
                                         {"10.231.1.0", "255.255.255.0", ""},
                                         {"172.21.0.0", "255.255.0.0", ""},
                                         {"0.0.0.0", "0.0.0.0", "eth0"},
                                         {"192.168.1.7", "255.255.0.0", "wlan0"}}) {
    auto found = platform::overlapping_host_network(cidr(c.network, c.mask), host);
    EXPECT_EQ(found ? found->interface : "", c.want) << c.network << " " << c.mask;
  }
}

TEST(TargetRouteConflicts, a_listed_route_not_to_the_loopback_interface_is_found) {
  struct Case {
    const char* listing;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt},
           {"172.21.0.0/16 dev lo scope link src 127.0.0.1 \n", std::nullopt},
           {"10.77.0.0/16 dev d0 scope link \n", "10.77.0.0/16 dev d0 scope link"},
           {"172.21.0.0/16 dev lo scope link \n172.21.0.0/16 via 10.0.0.1 dev eth0 metric 5\n",
            "172.21.0.0/16 via 10.0.0.1 dev eth0 metric 5"},
           {"blackhole 10.9.0.0/16 \n", "blackhole 10.9.0.0/16"},
       }) {
    EXPECT_EQ(platform::route_not_to_loopback(c.listing), c.want) << c.listing;
  }
}

std::string ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  auto out = run_process(args);
  if (!out || out->exit_code != 0) ::_exit(90);
  return out->standard_output;
}

TEST(TargetRouteConflicts, the_hosts_networks_and_routes_are_never_taken_over_and_added_routes_go_at_exit) {
  if (::geteuid() != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "network namespace tests must run as root in CI";
    GTEST_SKIP() << "needs root to create a network namespace";
  }
  // In the child: the log of adding each range, the routes then, and the routes after
  // the exit clean-up.
  auto result = bm::test::run_in_new_namespaces(CLONE_NEWNET, [] {
    ip({"link", "set", "lo", "up"});
    ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
    ip({"addr", "add", "10.231.0.5/24", "dev", "d0"});
    ip({"link", "set", "d1", "up"});
    ip({"link", "set", "d0", "up"});
    ip({"route", "add", "10.77.0.0/16", "dev", "d0"});
    CapturedLog log;
    PacketHandlerContext context;
    context.device = std::make_shared<test::FakePacketDevice>();
    for (auto range : {cidr("10.231.0.0", "255.255.255.0"), cidr("10.0.0.0", "255.0.0.0"),
                       cidr("10.231.0.128", "255.255.255.128"), cidr("10.77.0.0", "255.255.0.0"),
                       cidr("172.21.0.0", "255.255.0.0")})
      add_target_ipv4_address_range(context, range);
    std::string out = log.text() + "--\n" + std::to_string(context.target_ranges.size()) + " captured\n--\n" +
                      ip({"-4", "route", "show"}) + "--\n";
    run_exit_cleanups();
    return out + ip({"-4", "route", "show"});
  });
  ASSERT_TRUE(result) << result.error().message;
  const std::string& out = *result;
  for (const char* refused : {"Target network 10.231.0.0/24 refused: it would take over the network 10.231.0.0/24 of d0",
                              "Target network 10.0.0.0/8 refused: it would take over the network 10.231.0.0/24 of d0",
                              "Target network 10.231.0.128/25 refused: it would take over the network 10.231.0.0/24 of d0",
                              "Target network 10.77.0.0/16 refused: it would take over the route \"10.77.0.0/16 dev d0 scope link\""})
    EXPECT_NE(out.find(std::string("[PACKET HANDLER] [ERROR] [---] ") + refused), std::string::npos) << refused << "\n" << out;
  EXPECT_NE(out.find("--\n1 captured\n--\n"), std::string::npos) << out;
  const std::string routes = out.substr(out.find(" captured\n--\n"));
  const std::string during = routes.substr(0, routes.rfind("--\n"));
  const std::string after = routes.substr(routes.rfind("--\n"));
  EXPECT_NE(during.find("10.231.0.0/24 dev d0 proto kernel"), std::string::npos) << during;
  EXPECT_NE(during.find("10.77.0.0/16 dev d0"), std::string::npos) << during;
  EXPECT_NE(during.find("172.21.0.0/16 dev lo"), std::string::npos) << during;
  EXPECT_EQ(during.find("10.0.0.0/8"), std::string::npos) << during;
  EXPECT_EQ(after.find("172.21.0.0/16"), std::string::npos) << "the agent's route outlived it:\n" << after;
  EXPECT_NE(after.find("10.77.0.0/16 dev d0"), std::string::npos) << after;
}

}  // namespace
}  // namespace bm::agent

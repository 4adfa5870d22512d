#include "agent/packet/packet_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/packet_builder.h"

namespace bm::agent {
namespace {

using namespace test;

std::optional<asio::ip::address> ip(const char* text) { return asio::ip::make_address(text); }

Bytes cut(Bytes p, std::size_t n) {
  p.resize(n);
  return p;
}

TEST(PacketKey, keys_by_protocol_addresses_and_ports) {
  const Bytes options = {0x94, 0x04, 0x00, 0x00};  // router alert: header of 24 bytes
  struct Case {
    std::string name;
    Bytes packet;
    std::uint8_t protocol;
    bool icmp_initiator;
    std::optional<std::uint16_t> my_port;
    std::optional<std::uint16_t> peer_port;
  };
  const std::vector<Case> cases = {
      {"TCP", ipv4(6, {127, 0, 0, 1}, {172, 21, 0, 2}, tcp(40000, 443, 0x02)), 6, false, 40000, 443},
      {"UDP", ipv4(17, {127, 0, 0, 1}, {172, 21, 0, 2}, udp(5353, 5353, text("x"))), 17, false, 5353, 5353},
      {"TCP of 21 bytes has zero ports", cut(ipv4(6, {127, 0, 0, 1}, {172, 21, 0, 2}, tcp(1, 2, 0)), 21), 6, false, 0,
       0},
      {"UDP of 23 bytes has a source port only", cut(ipv4(17, {127, 0, 0, 1}, {172, 21, 0, 2}, udp(7, 9, {})), 23), 17,
       false, 7, 0},
      {"TCP after options", ipv4(6, {127, 0, 0, 1}, {172, 21, 0, 2}, tcp(1234, 80, 0x02), options), 6, false, 1234,
       80},
      {"echo request", ipv4(1, {127, 0, 0, 1}, {172, 21, 0, 2}, icmp(8, filler(8))), 1, true, std::nullopt,
       std::nullopt},
      {"echo reply", ipv4(1, {127, 0, 0, 1}, {172, 21, 0, 2}, icmp(0, filler(8))), 1, false, std::nullopt,
       std::nullopt},
      {"destination unreachable", ipv4(1, {127, 0, 0, 1}, {172, 21, 0, 2}, icmp(3, filler(8))), 1, true,
       std::nullopt, std::nullopt},
      {"ICMP without a type byte", cut(ipv4(1, {127, 0, 0, 1}, {172, 21, 0, 2}, icmp(8, {})), 20), 1, false,
       std::nullopt, std::nullopt},
      {"echo reply after options", ipv4(1, {127, 0, 0, 1}, {172, 21, 0, 2}, icmp(0, {}), options), 1, false,
       std::nullopt, std::nullopt},
      {"echo request after options", ipv4(1, {127, 0, 0, 1}, {172, 21, 0, 2}, icmp(8, {}), options), 1, true,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SessionKey key = egress_session_key(c.packet);
    EXPECT_EQ(key.protocol, c.protocol) << c.name;
    EXPECT_EQ(key.icmp_is_initiator, c.icmp_initiator) << c.name;
    EXPECT_EQ(key.my_ip, ip("127.0.0.1")) << c.name;
    EXPECT_EQ(key.peer_ip, ip("172.21.0.2")) << c.name;
    EXPECT_EQ(key.my_port, c.my_port) << c.name;
    EXPECT_EQ(key.peer_port, c.peer_port) << c.name;
    EXPECT_EQ(key.udp_port, std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace bm::agent

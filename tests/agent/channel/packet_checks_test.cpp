/*
 * Checks the packet tests that decide what each side of a channel may inject, using packets built
 * by the test helpers. A packet first goes through inspect_ipv4(), and the view it returns is then
 * matched against a channel's authorization on the responder or against the session's own flow on
 * the initiator. tcp_fin_or_rst() takes the raw packet and has to cope with malformed headers
 * itself.
 */
#include "agent/channel/packet_checks.h"

#include <gtest/gtest.h>

#include "support/packet_builder.h"

namespace bm::agent {
namespace {

using test::Bytes;
using test::icmp;
using test::ipv4;
using test::tcp;
using test::udp;

constexpr test::Ip kLoop{127, 0, 0, 1};
constexpr test::Ip kInitiator{172, 21, 0, 1};
const Bytes kOptions = {1, 1, 1, 0};  // four bytes of IP options: ports sit further in

// A later fragment carries no transport header; the bytes where ports would sit are payload, so no
// port can be read from it.
Bytes later_fragment(Bytes packet) {
  test::put16(packet, 6, 0x0010);  // fragment offset 16 (128 bytes)
  return packet;
}

ChannelAuthorization authorization(std::uint8_t protocol, std::optional<std::uint16_t> port) {
  ChannelAuthorization a;
  a.channel_uuid = "c";
  a.protocol = protocol;
  a.destination_port = port;
  return a;
}

TEST(PacketChecks, the_responder_injects_only_what_the_channel_authorizes) {
  struct Case {
    const char* name;
    Bytes packet;
    ChannelAuthorization authorization;
    bool matches;
  };
  // With four option bytes the destination port sits at byte 26 rather than 22, where a fixed
  // offset would read the options as port 256. In the too-short row the two bytes 1f 90 are 8080,
  // but they stand in the source port's place and no destination port follows.
  const Case cases[] = {
      {"TCP to the authorized port", ipv4(6, kInitiator, kLoop, tcp(40000, 8080, 0x02)), authorization(6, 8080), true},
      {"TCP to another port", ipv4(6, kInitiator, kLoop, tcp(40000, 22, 0x02)), authorization(6, 8080), false},
      {"TCP under a UDP authorization", ipv4(6, kInitiator, kLoop, tcp(40000, 8080, 0x02)), authorization(17, 8080),
       false},
      {"ports read after IP options", ipv4(6, kInitiator, kLoop, tcp(40000, 8080, 0x02), kOptions),
       authorization(6, 8080), true},
      {"another port hidden behind IP options", ipv4(6, kInitiator, kLoop, tcp(8080, 22, 0x02), kOptions),
       authorization(6, 8080), false},
      {"UDP to the authorized port", ipv4(17, kInitiator, kLoop, udp(5000, 53, {1})), authorization(17, 53), true},
      {"a later fragment cannot be checked", later_fragment(ipv4(17, kInitiator, kLoop, udp(5000, 53, {1}))),
       authorization(17, 53), false},
      {"header too short for ports", ipv4(6, kInitiator, kLoop, {0x1f, 0x90}), authorization(6, 8080), false},
      {"ICMP whatever the port", ipv4(1, kInitiator, kLoop, icmp(8, {1, 2})), authorization(1, 8080), true},
      {"ICMP under a TCP authorization", ipv4(1, kInitiator, kLoop, icmp(8, {1, 2})), authorization(6, 8080), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = inspect_ipv4(c.packet);
    // The packet must parse, so that a false answer below comes from the authorization and not
    // from the header check.
    ASSERT_TRUE(view);
    EXPECT_EQ(packet_matches_authorization(*view, c.authorization), c.matches);
  }
}

TEST(PacketChecks, the_initiator_injects_only_replies_of_its_own_flow) {
  // The flow: a local program at 127.0.0.1:40000 to the responder's 8080 (TCP) or 53 (UDP).
  SessionKey tcp_flow;
  tcp_flow.protocol = 6;
  tcp_flow.my_port = 40000;
  tcp_flow.peer_port = 8080;
  // Keeps local port 40000 from the TCP flow; only the protocol and the remote port differ.
  SessionKey udp_flow = tcp_flow;
  udp_flow.protocol = 17;
  udp_flow.peer_port = 53;
  // ICMP has no ports, so the message type decides here: echo reply (0) and destination
  // unreachable (3) pass, echo request (8) and redirect (5) do not.
  SessionKey ping_flow;
  ping_flow.protocol = 1;
  ping_flow.icmp_is_initiator = true;
  struct Case {
    const char* name;
    SessionKey key;
    Bytes packet;
    bool accepted;
  };
  // A reply has the flow's ports reversed: its source is peer_port and its destination my_port, so
  // 8080 to 40000 passes, while a change in either port is refused.
  const Case cases[] = {
      {"the reply", tcp_flow, ipv4(6, kLoop, kInitiator, tcp(8080, 40000, 0x12)), true},
      {"the reply with IP options", tcp_flow, ipv4(6, kLoop, kInitiator, tcp(8080, 40000, 0x12), kOptions), true},
      {"to another local port", tcp_flow, ipv4(6, kLoop, kInitiator, tcp(8080, 22, 0x02)), false},
      {"from another remote port", tcp_flow, ipv4(6, kLoop, kInitiator, tcp(9090, 40000, 0x12)), false},
      {"another protocol", tcp_flow, ipv4(17, kLoop, kInitiator, udp(8080, 40000, {1})), false},
      {"a later fragment", udp_flow, later_fragment(ipv4(17, kLoop, kInitiator, udp(53, 40000, {1}))), false},
      {"the UDP answer", udp_flow, ipv4(17, kLoop, kInitiator, udp(53, 40000, {1})), true},
      {"echo reply", ping_flow, ipv4(1, kLoop, kInitiator, icmp(0, {1})), true},
      {"destination unreachable", ping_flow, ipv4(1, kLoop, kInitiator, icmp(3, {1})), true},
      {"an echo request of the responder's own", ping_flow, ipv4(1, kLoop, kInitiator, icmp(8, {1})), false},
      {"a redirect", ping_flow, ipv4(1, kLoop, kInitiator, icmp(5, {1})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = inspect_ipv4(c.packet);
    ASSERT_TRUE(view);
    EXPECT_EQ(is_reply_of_flow(*view, c.key), c.accepted);
  }
}

TEST(PacketChecks, malformed_headers_are_not_inspected) {
  // The FIN flag is set in these packets, so a false from tcp_fin_or_rst() shows that the header
  // was rejected.
  Bytes bad_ihl = ipv4(6, kLoop, kInitiator, tcp(1, 2, 0x01));
  bad_ihl[0] = 0x4F;  // 60-byte header in a 40-byte packet
  Bytes short_ihl = ipv4(6, kLoop, kInitiator, tcp(1, 2, 0x01));
  // A header length of 4 words is 16 bytes, below the IPv4 minimum of 20.
  short_ihl[0] = 0x44;
  Bytes v6 = ipv4(6, kLoop, kInitiator, tcp(1, 2, 0x01));
  // Version 6 with an otherwise valid header length.
  v6[0] = 0x65;
  // The last packet has a plausible first byte but is one byte short of the smallest IPv4 header.
  for (const Bytes& packet : {bad_ihl, short_ihl, v6, Bytes(19, 0x45)}) {
    EXPECT_FALSE(inspect_ipv4(packet));
    EXPECT_FALSE(tcp_fin_or_rst(packet));
  }
}

TEST(PacketChecks, fin_and_rst_mark_a_closing_flow) {
  struct Case {
    std::uint8_t flags;
    bool closing;
  };
  // FIN (0x01), RST (0x04) and FIN with ACK (0x11) close; SYN (0x02) and ACK (0x10) alone do not.
  for (const Case& c : {Case{0x01, true}, Case{0x04, true}, Case{0x11, true}, Case{0x02, false}, Case{0x10, false}}) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    EXPECT_EQ(tcp_fin_or_rst(ipv4(6, kLoop, kInitiator, tcp(1, 2, c.flags))), c.closing);
    EXPECT_EQ(tcp_fin_or_rst(ipv4(6, kLoop, kInitiator, tcp(1, 2, c.flags), kOptions)), c.closing);
  }
  // The TCP flags sit at byte 13 of the transport header. After the 8-byte UDP header that is the
  // sixth payload byte, set to 0x01 here, so only the protocol check keeps it from passing as a
  // FIN.
  EXPECT_FALSE(tcp_fin_or_rst(ipv4(17, kLoop, kInitiator, udp(1, 2, {0x01, 0x01, 0x01, 0x01, 0x01, 0x01}))));
}

}  // namespace
}  // namespace bm::agent

/*
 * Parses an IPv4 packet's header and first transport bytes into a small view, and decides from
 * that view whether a packet closes a TCP connection, is covered by an authorization or answers a
 * flow. Every length is checked before the bytes behind it are read, so short input gives absent
 * fields or false.
 */
#include "agent/channel/packet_checks.h"

#include "agent/packet/ipv4_packet.h"

namespace bm::agent {
namespace {

constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpRst = 0x04;
constexpr std::size_t kTcpFlagsOffset = 13;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpUnreachable = 3;
constexpr std::uint8_t kIcmpTimeExceeded = 11;

}  // namespace

std::optional<TransportView> inspect_ipv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4MinimumHeader || !is_ipv4(packet)) return std::nullopt;
  const std::size_t header = ipv4_header_length(packet);
  // Keeps the subtraction below from wrapping around and the transport offset inside the packet.
  if (header < kIpv4MinimumHeader || header > packet.size()) return std::nullopt;
  TransportView view;
  view.protocol = packet[9];
  view.header_length = header;
  view.later_fragment = ipv4_fragment_offset(packet) != 0;
  // Past the first fragment these bytes are payload and would be misread as ports.
  if (view.later_fragment) return view;
  const std::size_t transport = packet.size() - header;
  // Both ports lie in the first 4 transport bytes: with a 24-byte header, at offsets 24 and 26.
  if ((view.protocol == kProtocolTcp || view.protocol == kProtocolUdp) && transport >= 4) {
    view.source_port = load_be16(packet, header);
    view.destination_port = load_be16(packet, header + 2);
  } else if (view.protocol == kProtocolIcmp && transport >= 1) {
    view.icmp_type = packet[header];
  }
  return view;
}

bool tcp_fin_or_rst(std::span<const std::uint8_t> packet) {
  auto view = inspect_ipv4(packet);
  if (!view || view->protocol != kProtocolTcp || view->later_fragment) return false;
  const std::size_t flags = view->header_length + kTcpFlagsOffset;
  // FIN with ACK is 0x11, which the mask 0x05 turns into 0x01, so it counts; a plain SYN, 0x02,
  // does not.
  return flags < packet.size() && (packet[flags] & (kTcpFin | kTcpRst)) != 0;
}

bool packet_matches_authorization(const TransportView& packet, const ChannelAuthorization& authorization) {
  if (packet.protocol != authorization.protocol) return false;
  if (packet.protocol == kProtocolIcmp) return true;
  if (packet.protocol == kProtocolTcp || packet.protocol == kProtocolUdp) {
    // The presence test comes first because two empty optionals compare equal.
    return packet.destination_port && packet.destination_port == authorization.destination_port;
  }
  return !authorization.destination_port;
}

bool is_reply_of_flow(const TransportView& packet, const SessionKey& key) {
  if (!key.protocol || packet.protocol != *key.protocol) return false;
  if (packet.protocol == kProtocolIcmp) {
    if (!packet.icmp_type) return false;
    if (*packet.icmp_type == kIcmpEchoReply) return key.icmp_is_initiator;
    return *packet.icmp_type == kIcmpUnreachable || *packet.icmp_type == kIcmpTimeExceeded;
  }
  // For a flow from port 50000 to 443, the reply has source 443 and destination 50000.
  // inspect_ipv4 sets both ports together, so testing one for presence is enough.
  return packet.source_port && packet.source_port == key.peer_port && packet.destination_port == key.my_port;
}

}  // namespace bm::agent

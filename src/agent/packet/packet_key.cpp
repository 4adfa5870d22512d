/*
 * Turns a captured packet into the key its session is looked up by: the sender's address becomes
 * my_ip and the destination peer_ip. The relay port stays absent.
 */
#include "agent/packet/packet_key.h"

#include <algorithm>

#include "agent/packet/ipv4_packet.h"

namespace bm::agent {

namespace {

asio::ip::address address_at(std::span<const std::uint8_t> packet, std::size_t at) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{packet[at], packet[at + 1], packet[at + 2], packet[at + 3]});
}

// A port cut off by the packet's end gives 0: with a 20-byte header and 22 bytes in all, the first
// port is read and the second is 0.
std::uint16_t port_at(std::span<const std::uint8_t> packet, std::size_t at) {
  return at + 2 <= packet.size() ? load_be16(packet, at) : 0;
}

}  // namespace

SessionKey egress_session_key(std::span<const std::uint8_t> packet) {
  // The floor of 20 keeps the port and ICMP type offsets beyond the address fields even if a
  // smaller header length is reported.
  const std::size_t header = std::max(ipv4_header_length(packet), kIpv4MinimumHeader);
  const std::uint8_t protocol = packet[9];
  SessionKey key;
  key.protocol = protocol;
  key.my_ip = address_at(packet, 12);
  key.peer_ip = address_at(packet, 16);
  if (protocol == kProtocolIcmp) {
    // Everything but an echo reply starts an exchange.
    key.icmp_is_initiator = packet.size() > header && packet[header] != 0;
  } else {
    key.my_port = port_at(packet, header);
    key.peer_port = port_at(packet, header + 2);
  }
  return key;
}

}  // namespace bm::agent

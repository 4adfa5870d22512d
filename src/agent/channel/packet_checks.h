#pragma once
// What the channel code reads from an IPv4 packet that crosses a channel: its protocol,
// ports and ICMP type, read after the header whatever its length, and the checks built on
// them. A field that cannot be read (a packet too short for it, or a fragment after the
// first, which carries no transport header) is absent, and a check that needs it fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "agent/model/channel_authorization.h"
#include "agent/packet/session_key.h"

namespace bm::agent {

struct TransportView {
  std::uint8_t protocol = 0;
  std::size_t header_length = 0;
  bool later_fragment = false;  // a fragment other than the first
  std::optional<std::uint16_t> source_port;
  std::optional<std::uint16_t> destination_port;
  std::optional<std::uint8_t> icmp_type;
};

// None when the bytes are not an IPv4 packet with a complete header.
std::optional<TransportView> inspect_ipv4(std::span<const std::uint8_t> packet);

// True when the packet is a TCP segment with FIN or RST set.
bool tcp_fin_or_rst(std::span<const std::uint8_t> packet);

// True when the authorization covers the packet: same protocol, and for TCP and UDP the
// authorized destination port. ICMP is covered whatever the authorization's port.
bool packet_matches_authorization(const TransportView& packet, const ChannelAuthorization& authorization);

// True when a packet the responder sent back belongs to the initiator's flow under key:
// same protocol and ports reversed; for ICMP an echo reply (when the flow began with a
// request) or an error report. Addresses are not compared: each end numbers the pseudo
// addresses of the ends it knows itself, and injection sets both addresses anyway.
bool is_reply_of_flow(const TransportView& packet, const SessionKey& key);

}  // namespace bm::agent

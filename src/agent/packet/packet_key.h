#pragma once
// The packet key of a captured TCP, UDP or ICMP packet: protocol, both addresses and, for
// TCP and UDP, both ports (0 when the packet is too short to hold them). The ports and
// the ICMP type are read after the IP header, whatever its length.
#include <cstdint>
#include <span>

#include "agent/packet/session_key.h"

namespace bm::agent {

// packet holds at least a 20-byte IPv4 header whose protocol is TCP, UDP or ICMP.
SessionKey egress_session_key(std::span<const std::uint8_t> packet);

}  // namespace bm::agent

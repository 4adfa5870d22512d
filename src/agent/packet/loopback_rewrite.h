#pragma once
// Makes an IPv4 packet from another end deliverable on this host: the destination
// becomes the loopback address, the checksums that cover it are recomputed, and packets
// too large for one write are cut into IPv4 fragments. Plain functions over the bytes;
// packet_injection.h writes the result.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/ipv4.h"

namespace bm::agent {

// The largest packet written in one piece.
inline constexpr std::size_t kLargestLoopbackWrite = 16300;

// In place: sets the destination and the header checksum, then the transport checksum
// (UDP, TCP, ICMP) of a whole datagram. A first fragment has its UDP or TCP checksum
// adjusted for the new address only, since the rest of the datagram is elsewhere; a
// later fragment carries no transport header and only its IP header changes. Buffers
// shorter than 20 bytes, or whose header length does not fit, are left as they are.
void rewrite_for_loopback(std::span<std::uint8_t> packet, Ipv4Address destination);

// Hands the packet to write in one piece, or, when it is longer than largest, as IPv4
// fragments in order, each built in one reused buffer. Every fragment but the last
// carries a multiple of 8 payload bytes; the don't-fragment flag is cleared. Stops at
// the first piece that write refuses and returns false.
bool for_each_loopback_piece(std::span<const std::uint8_t> packet, std::size_t largest,
                             const std::function<bool(std::span<const std::uint8_t>)>& write);

}  // namespace bm::agent

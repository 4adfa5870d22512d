#pragma once
// Makes an IPv4 packet from another end deliverable on this host: the destination
// becomes the loopback address, the checksums that cover it are recomputed, and packets
// too large for one write are cut into IPv4 fragments. Plain functions over the bytes;
// packet_injection.h writes the result.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/ipv4.h"
#include "platform/packet_device.h"

namespace bm::agent {

// The largest packet written in one piece.
inline constexpr std::size_t kLargestLoopbackWrite = 16300;

// In place: sets the destination and the header checksum, then the transport checksum
// (UDP, TCP, ICMP) of a whole datagram. A first fragment has its UDP or TCP checksum
// adjusted for the new address only, since the rest of the datagram is elsewhere; a
// later fragment carries no transport header and only its IP header changes. Buffers
// shorter than 20 bytes, or whose header length does not fit, are left as they are.
void rewrite_for_loopback(std::span<std::uint8_t> packet, Ipv4Address destination);

// The pieces a rewritten packet is written as: the packet itself when it fits in
// largest, otherwise IPv4 fragments in order, each its own header (held here) followed
// by a slice of the packet's payload, which is not copied. Every fragment but the last
// carries a multiple of 8 payload bytes; the don't-fragment flag is cleared. Reused from
// packet to packet, so its room is allocated once.
class LoopbackPieces {
 public:
  // Replaces the pieces with those of packet, which must stay unchanged while they are used.
  void cut(std::span<const std::uint8_t> packet, std::size_t largest);
  // Valid until the next cut.
  std::span<const platform::GatheredPacket> pieces() const { return pieces_; }

 private:
  std::vector<std::uint8_t> headers_;
  std::vector<platform::GatheredPacket> pieces_;
};

}  // namespace bm::agent

/*
 * Tests a raw packet's destination address against the target ranges; with no ranges nothing
 * matches.
 */
#include "platform/packet_device.h"

namespace bm::platform {

bool addressed_to_target(std::span<const std::uint8_t> ip_packet, std::span<const Ipv4Range> ranges) {
  if (ip_packet.size() < 20 || (ip_packet[0] >> 4) != 4) return false;
  for (const Ipv4Range& range : ranges) {
    bool inside = true;
    for (std::size_t i = 0; i < 4; ++i) {
      if (((ip_packet[16 + i] ^ range.network.octets[i]) & range.mask.octets[i]) != 0) inside = false;
    }
    if (inside) return true;
  }
  return false;
}

}  // namespace bm::platform

#include "agent/packet/packet_injection.h"

#include <algorithm>
#include <span>

#include "agent/base/agent_log.h"
#include "agent/packet/loopback_rewrite.h"

namespace bm::agent {

std::size_t inject_ingress_packet(const PacketHandlerContext& context, std::vector<std::uint8_t> packet,
                                  std::size_t n) {
  if (!context.device) return 0;
  std::span<std::uint8_t> bytes(packet.data(), std::min(n, packet.size()));
  rewrite_for_loopback(bytes, context.loopback_address);
  bool written = for_each_loopback_piece(bytes, kLargestLoopbackWrite, [&](std::span<const std::uint8_t> piece) {
    Result<void> outcome = context.device->write_packet(piece);
    if (!outcome) console_error_line(outcome.error().message);
    return outcome.has_value();
  });
  return written ? n : 0;
}

}  // namespace bm::agent

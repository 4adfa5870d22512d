#include "agent/packet/packet_injection.h"

#include <algorithm>

#include "agent/base/agent_log.h"
#include "agent/packet/ipv4_packet.h"
#include "agent/packet/loopback_rewrite.h"

namespace bm::agent {

namespace {

// Rewrites the packet in place and writes all its pieces at once.
std::size_t write_rewritten(const PacketHandlerContext& context, std::span<std::uint8_t> bytes) {
  rewrite_for_loopback(bytes, context.loopback_address);
  // Per thread: a write never waits, so no other injection runs on this thread meanwhile.
  thread_local LoopbackPieces pieces;
  pieces.cut(bytes, kLargestLoopbackWrite);
  platform::WriteOutcome outcome = context.device->write_packets(pieces.pieces());
  if (outcome.failure) console_error_line(outcome.failure->message);
  return outcome.written == pieces.pieces().size() ? bytes.size() : 0;
}

}  // namespace

std::size_t inject_ingress_packet(const PacketHandlerContext& context, std::vector<std::uint8_t> packet,
                                  std::size_t n) {
  if (!context.device) return 0;
  return write_rewritten(context, std::span<std::uint8_t>(packet.data(), std::min(n, packet.size())));
}

std::size_t inject_ingress_packet_from(const PacketHandlerContext& context, std::span<const std::uint8_t> packet,
                                       Ipv4Address source) {
  if (!context.device) return 0;
  thread_local std::vector<std::uint8_t> copy;
  copy.assign(packet.begin(), packet.end());
  if (copy.size() >= kIpv4MinimumHeader) std::ranges::copy(source.octets, copy.begin() + 12);
  return write_rewritten(context, copy);
}

}  // namespace bm::agent

#pragma once
// Delivers a packet from another end, or a DNS reply, to local programs: rewritten for
// the loopback address and written into the loopback interface, one write per packet
// or fragment.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/packet/packet_handler.h"

namespace bm::agent {

// Takes the first n bytes of packet (the caller has set the source address). Returns n,
// or 0 when a write failed; the failure is printed on standard error and the packet is
// dropped.
std::size_t inject_ingress_packet(const PacketHandlerContext& context, std::vector<std::uint8_t> packet,
                                  std::size_t n);

}  // namespace bm::agent

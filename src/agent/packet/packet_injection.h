#pragma once
// Delivers a packet from another end, or a DNS reply, to local programs: rewritten for
// the loopback address and written into the loopback interface. A packet cut into
// fragments goes to the device in one write of all its pieces, which the device hands
// to the system in as few calls as it allows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "agent/packet/packet_handler.h"
#include "common/ipv4.h"

namespace bm::agent {

// Takes the first n bytes of packet (the caller has set the source address) and
// rewrites them in place. Returns n, or 0 when a write failed; the failure is printed on
// standard error and the rest of the packet is dropped.
std::size_t inject_ingress_packet(const PacketHandlerContext& context, std::vector<std::uint8_t> packet,
                                  std::size_t n);

// The same for a packet still in the caller's buffer, with source as its source address
// (a packet shorter than 20 bytes goes unchanged). It is copied into a buffer the calling
// thread reuses, so injecting costs no allocation.
std::size_t inject_ingress_packet_from(const PacketHandlerContext& context, std::span<const std::uint8_t> packet,
                                       Ipv4Address source);

}  // namespace bm::agent

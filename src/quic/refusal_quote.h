#pragma once
// Reading the quote of a refusal report: the start of the refused datagram as the
// reporting host sent it back. A host need quote no more than the UDP header, so the
// quote may hold nothing of the QUIC packet, or only part of it.
#include <cstdint>
#include <span>

namespace bm::quic {

// Whether `quoted` starts a QUIC packet sent to `connection_id`: a short-header packet
// whose destination ID is that one, or a long-header packet naming it. A quote too short
// to hold the first byte and the whole ID is no such packet.
bool quotes_connection_id(std::span<const std::uint8_t> quoted, std::span<const std::uint8_t> connection_id);

}  // namespace bm::quic

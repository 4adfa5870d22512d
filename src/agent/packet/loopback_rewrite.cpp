/*
 * Gives IPv4 packets a new destination in place and, separately, cuts packets that are too long
 * into fragments. The rewrite repairs the header checksum and then the transport checksum, with a
 * full sum for a whole packet and an adjustment for a first fragment. The cut builds new headers
 * only; payloads stay in the caller's packet.
 */
#include "agent/packet/loopback_rewrite.h"

#include <algorithm>
#include <array>
#include <vector>

#include "agent/packet/ipv4_packet.h"

namespace bm::agent {

namespace {

constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kOffsetMask = 0x1FFF;

bool has_usable_header(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4MinimumHeader) return false;
  std::size_t header = ipv4_header_length(packet);
  return header >= kIpv4MinimumHeader && header <= packet.size();
}

// Sum of the pseudo-header: source, destination, zero, protocol, length.
std::uint64_t pseudo_header_sum(std::span<const std::uint8_t> packet, std::uint8_t protocol, std::uint16_t length) {
  // Bytes 12 to 19 hold both addresses. The zero byte and the protocol form one 16-bit word, so
  // adding the bare protocol number is enough.
  std::uint64_t sum = checksum_add(0, packet.subspan(12, 8));
  return sum + protocol + length;
}

void set_transport_checksum(std::span<std::uint8_t> packet, std::size_t header, std::size_t field,
                            std::uint64_t pseudo_sum) {
  // The sum below runs over this field too, so it must be zero first.
  store_be16(packet, field, 0);
  store_be16(packet, field, checksum_finish(checksum_add(pseudo_sum, packet.subspan(header))));
}

void recompute_transport_checksum(std::span<std::uint8_t> packet, std::size_t header) {
  const std::size_t n = packet.size();
  switch (packet[9]) {
    case kProtocolUdp:
      if (n >= header + 8) {
        set_transport_checksum(packet, header, header + 6,
                               pseudo_header_sum(packet, kProtocolUdp, load_be16(packet, header + 4)));
        // Zero means "no checksum" in UDP; a computed zero is sent as all ones.
        if (load_be16(packet, header + 6) == 0) store_be16(packet, header + 6, 0xFFFF);
      }
      break;
    case kProtocolTcp:
      if (n >= header + 20) {
        set_transport_checksum(packet, header, header + 16,
                               pseudo_header_sum(packet, kProtocolTcp, static_cast<std::uint16_t>(n - header)));
      }
      break;
    case kProtocolIcmp:
      // ICMP over IPv4 has no pseudo-header, so its sum starts at 0.
      if (n >= header + 8) set_transport_checksum(packet, header, header + 2, 0);
      break;
    default:
      break;
  }
}

// Adjusts a checksum for one changed address in its pseudo-header (incremental update).
void adjust_for_new_destination(std::span<std::uint8_t> packet, std::size_t field,
                                std::span<const std::uint8_t> old_destination) {
  // Takes the old words out by adding their complements; the packet must already hold the new
  // address. With checksum 0x1234, a first word going from 0x0A01 to 0x7F00 and the second
  // unchanged, 0xEDCB + 0xF5FE + 0x7F00 folds to 0x62CB, which is stored inverted as 0x9D34.
  std::uint64_t sum = static_cast<std::uint16_t>(~load_be16(packet, field));
  for (std::size_t i = 0; i < 4; i += 2) {
    sum += static_cast<std::uint16_t>(~load_be16(old_destination, i));
    sum += load_be16(packet, 16 + i);
  }
  std::uint16_t adjusted = checksum_finish(sum);
  store_be16(packet, field, adjusted);
}

void adjust_first_fragment(std::span<std::uint8_t> packet, std::size_t header,
                           std::span<const std::uint8_t> old_destination) {
  const std::size_t n = packet.size();
  // The rest of the data is in other fragments, so no full sum is possible. A UDP checksum of zero
  // means none was sent and stays zero; ICMP needs no change, as its checksum covers no address.
  if (packet[9] == kProtocolUdp && n >= header + 8 && load_be16(packet, header + 6) != 0) {
    adjust_for_new_destination(packet, header + 6, old_destination);
    if (load_be16(packet, header + 6) == 0) store_be16(packet, header + 6, 0xFFFF);
  } else if (packet[9] == kProtocolTcp && n >= header + 18) {
    adjust_for_new_destination(packet, header + 16, old_destination);
  }
}

}  // namespace

void rewrite_for_loopback(std::span<std::uint8_t> packet, Ipv4Address destination) {
  if (!has_usable_header(packet)) return;
  const std::size_t header = ipv4_header_length(packet);
  std::array<std::uint8_t, 4> old_destination;
  // Saved before it is overwritten: a first fragment's adjustment needs it.
  std::copy_n(packet.begin() + 16, 4, old_destination.begin());
  std::copy(destination.octets.begin(), destination.octets.end(), packet.begin() + 16);
  set_ipv4_header_checksum(packet, header);

  const std::uint16_t fragment = load_be16(packet, 6);
  // A later fragment holds payload where ports and checksum would be, so only its IP header
  // changes.
  if ((fragment & kOffsetMask) != 0) return;
  if ((fragment & kMoreFragments) != 0) {
    adjust_first_fragment(packet, header, old_destination);
  } else {
    recompute_transport_checksum(packet, header);
  }
}

void LoopbackPieces::cut(std::span<const std::uint8_t> packet, std::size_t largest) {
  // Pieces own no bytes: they last only as long as the packet's buffer and until the next cut.
  pieces_.clear();
  if (packet.size() <= largest || !is_ipv4(packet) || !has_usable_header(packet)) {
    pieces_.push_back({packet, {}});
    return;
  }
  const std::size_t header = ipv4_header_length(packet);
  // Offsets count in 8-byte units, so each piece but the last must be a multiple of 8. A 3000-byte
  // packet with largest 1500 and a 20-byte header gives payloads of 1480, 1480 and 20 bytes at
  // offset fields 0, 185 and 370.
  const std::size_t piece = (largest - header) / 8 * 8;
  const std::span<const std::uint8_t> payload = packet.subspan(header);
  // A packet that is itself a fragment keeps its place in the original datagram.
  const std::uint16_t original = load_be16(packet, 6);
  const std::size_t base = static_cast<std::size_t>(original & kOffsetMask) * 8;
  const bool original_more = (original & kMoreFragments) != 0;

  const std::size_t count = (payload.size() + piece - 1) / piece;
  // Sized before any piece points into it.
  headers_.resize(count * header);
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t offset = index * piece;
    const std::size_t length = std::min(piece, payload.size() - offset);
    const bool last = index + 1 == count;
    std::span<std::uint8_t> own(headers_.data() + index * header, header);
    std::copy_n(packet.begin(), header, own.begin());
    store_be16(own, 2, static_cast<std::uint16_t>(header + length));
    // The last piece of a packet that was itself a first or middle fragment still has more after
    // it.
    std::uint16_t flags = (last && !original_more) ? 0 : kMoreFragments;
    store_be16(own, 6, static_cast<std::uint16_t>(flags | ((base + offset) / 8)));
    set_ipv4_header_checksum(own, header);
    pieces_.push_back({own, payload.subspan(offset, length)});
  }
}

}  // namespace bm::agent

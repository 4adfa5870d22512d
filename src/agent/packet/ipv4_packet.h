#pragma once
// Reading and writing the fields of an IPv4 packet held in a byte buffer, and the
// Internet checksum. Multi-byte fields are big-endian on the wire.
#include <cstddef>
#include <cstdint>
#include <span>

namespace bm::agent {

inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::size_t kIpv4MinimumHeader = 20;

inline std::uint16_t load_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

inline void store_be16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

inline bool is_ipv4(std::span<const std::uint8_t> packet) { return !packet.empty() && (packet[0] >> 4) == 4; }

// The header length field (IHL) in bytes.
inline std::size_t ipv4_header_length(std::span<const std::uint8_t> packet) {
  return static_cast<std::size_t>(packet[0] & 0x0F) * 4;
}

// Where the fragment starts in its datagram, in bytes (0 for an unfragmented packet and a
// first fragment). The packet holds at least the minimal header.
inline std::size_t ipv4_fragment_offset(std::span<const std::uint8_t> packet) {
  return static_cast<std::size_t>(load_be16(packet, 6) & 0x1FFF) * 8;
}

// Adds bytes to a one's-complement sum as big-endian 16-bit words; an odd last byte is
// the high byte of a word. Only the last piece of a sum may have an odd length.
std::uint64_t checksum_add(std::uint64_t sum, std::span<const std::uint8_t> bytes);
// Folds a sum to 16 bits and inverts it.
std::uint16_t checksum_finish(std::uint64_t sum);

// Recomputes the header checksum (bytes 10 and 11) over the header's first header_length bytes.
void set_ipv4_header_checksum(std::span<std::uint8_t> packet, std::size_t header_length);

}  // namespace bm::agent

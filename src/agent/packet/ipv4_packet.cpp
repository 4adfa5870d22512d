#include "agent/packet/ipv4_packet.h"

#include <bit>
#include <cstring>

namespace bm::agent {

std::uint64_t checksum_add(std::uint64_t sum, std::span<const std::uint8_t> bytes) {
  // Whole 32-bit words are summed in the machine's byte order, which the compiler can
  // do many at a time: a one's-complement sum, folded to 16 bits, only needs its two
  // bytes swapped to be the big-endian sum (RFC 1071).
  std::uint64_t words = 0;
  std::size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    words += word;
  }
  while (words >> 16) words = (words & 0xFFFF) + (words >> 16);
  const auto folded = static_cast<std::uint16_t>(words);
  sum += std::endian::native == std::endian::little ? std::byteswap(folded) : folded;
  for (; i + 1 < bytes.size(); i += 2) sum += load_be16(bytes, i);
  if (i < bytes.size()) sum += static_cast<std::uint64_t>(bytes[i]) << 8;
  return sum;
}

std::uint16_t checksum_finish(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void set_ipv4_header_checksum(std::span<std::uint8_t> packet, std::size_t header_length) {
  store_be16(packet, 10, 0);
  store_be16(packet, 10, checksum_finish(checksum_add(0, packet.first(header_length))));
}

}  // namespace bm::agent

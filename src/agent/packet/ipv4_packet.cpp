#include "agent/packet/ipv4_packet.h"

namespace bm::agent {

std::uint64_t checksum_add(std::uint64_t sum, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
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

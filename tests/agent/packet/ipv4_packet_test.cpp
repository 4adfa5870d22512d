#include "agent/packet/ipv4_packet.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace bm::agent {
namespace {

// The sum word by word, as the checksum is defined.
std::uint64_t reference_sum(std::uint64_t sum, const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += load_be16(bytes, i);
  if (i < bytes.size()) sum += static_cast<std::uint64_t>(bytes[i]) << 8;
  return sum;
}

TEST(Checksum, matches_the_word_by_word_sum_for_every_length_and_content) {
  std::mt19937 random(7);
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 7, 8, 20, 21, 1500, 4097, 65535}) {
    for (int fill = 0; fill < 4; ++fill) {
      std::vector<std::uint8_t> bytes(size);
      // All zeros, all ones (sums that fold to the edges), then random content.
      for (auto& byte : bytes) byte = fill == 0 ? 0x00 : fill == 1 ? 0xFF : static_cast<std::uint8_t>(random());
      const std::uint64_t start = fill == 3 ? 0x1234 : 0;
      EXPECT_EQ(checksum_finish(checksum_add(start, bytes)), checksum_finish(reference_sum(start, bytes)))
          << size << " bytes, fill " << fill;
    }
  }
}

}  // namespace
}  // namespace bm::agent

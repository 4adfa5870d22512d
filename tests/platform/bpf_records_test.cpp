/*
 * Builds capture buffers byte by byte and walks them with next_target_record, checking which
 * packets are picked by destination range and where each next step starts. The walk keeps no state
 * between calls: the caller passes back next_offset from the last record until nothing is
 * returned. Tests tell packets apart by the last octet of their destination, so an expected list
 * such as {1, 2} also fixes the order.
 */
#include "platform/bpf_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/packet_builder.h"

namespace bm::platform {
namespace {

using agent::test::Bytes;
using agent::test::Ip;

const std::vector<Ipv4Range> kRanges = {
    {Ipv4Address{{10, 0, 0, 0}}, Ipv4Address{{255, 0, 0, 0}}},
    {Ipv4Address{{172, 21, 0, 0}}, Ipv4Address{{255, 255, 0, 0}}},
};

template <class T>
void put_host(Bytes& b, std::size_t at, T value) {
  std::memcpy(b.data() + at, &value, sizeof value);
}

// One capture record: header, address-family word, the data; padded to 4 unless told not to.
Bytes record(const Bytes& ip, bool padded = true, std::uint16_t header_length = 20,
             std::optional<std::uint32_t> captured = std::nullopt) {
  Bytes r(header_length, 0);
  // The captured length counts the family word too, hence the 4. An override changes only this
  // field, so the record can claim more than the buffer holds.
  std::uint32_t length = captured.value_or(static_cast<std::uint32_t>(ip.size() + 4));
  put_host<std::uint32_t>(r, 8, length);
  put_host<std::uint32_t>(r, 12, static_cast<std::uint32_t>(ip.size() + 4));
  put_host<std::uint16_t>(r, 16, header_length);
  Bytes family = {2, 0, 0, 0};
  r.insert(r.end(), family.begin(), family.end());
  r.insert(r.end(), ip.begin(), ip.end());
  while (padded && r.size() % 4 != 0) r.push_back(0xEE);
  return r;
}

Bytes udp_to(Ip dst, std::size_t payload = 5) {
  return agent::test::ipv4(17, {127, 0, 0, 1}, dst, agent::test::udp(1000, 2000, agent::test::filler(payload)));
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Every packet the walk takes from a whole buffer, as the destination's last octet.
std::vector<int> taken_from(const Bytes& buffer) {
  // Feeds each next_offset into the following call. It must grow, or the loop would not end, and
  // must not pass the buffer's end even when the last record lacks padding.
  std::vector<int> taken;
  std::size_t offset = 0;
  while (auto record = next_target_record(buffer, offset, kRanges)) {
    EXPECT_LE(record->packet_offset + record->packet_length, buffer.size());
    EXPECT_GT(record->next_offset, offset);
    EXPECT_LE(record->next_offset, buffer.size());
    taken.push_back(buffer[record->packet_offset + 19]);
    offset = record->next_offset;
  }
  return taken;
}

TEST(BpfRecordWalk, takes_only_ipv4_packets_to_target_ranges) {
  // The destination lies inside the second range, so only the version nibble can keep this packet
  // out.
  Bytes ipv6 = udp_to({172, 21, 0, 9});
  ipv6[0] = 0x60;
  struct Case {
    std::string name;
    Bytes buffer;
    std::vector<int> want;
  };
  // Payloads of 1, 2 and 3 bytes need 3, 2 and 1 bytes of padding, so a walk without rounding
  // loses the second record. The captured length 0xFFFFFFF0 plus a header of 20 wraps to 4 in 32
  // bits, which would look as if it fits.
  const std::vector<Case> cases = {
      {"second range", record(udp_to({172, 21, 3, 4})), {4}},
      {"first range", record(udp_to({10, 200, 1, 5})), {5}},
      {"just outside a range", record(udp_to({172, 22, 0, 1})), {}},
      {"loopback destination", record(udp_to({127, 0, 0, 1})), {}},
      {"IPv6 packet", record(ipv6), {}},
      {"only the family word", record({}), {}},
      {"only the second of three", join({record(udp_to({127, 0, 0, 1})), record(udp_to({172, 21, 0, 2})),
                                         record(udp_to({192, 168, 0, 3}))}),
       {2}},
      {"odd sizes keep alignment", join({record(udp_to({10, 0, 0, 1}, 1)), record(udp_to({10, 0, 0, 2}, 2)),
                                         record(udp_to({10, 0, 0, 3}, 3))}),
       {1, 2, 3}},
      {"unpadded last record", join({record(udp_to({10, 0, 0, 1}, 1)), record(udp_to({10, 0, 0, 2}, 1), false)}),
       {1, 2}},
      {"last record cut short", [] {
         Bytes b = join({record(udp_to({10, 0, 0, 1})), record(udp_to({10, 0, 0, 2}))});
         b.resize(b.size() - 4);  // the padding and one data byte
         return b;
       }(),
       {1}},
      {"header length shorter than the header", join({record(udp_to({10, 0, 0, 1}), true, 4)}), {}},
      {"captured length past the buffer", record(udp_to({10, 0, 0, 1}), true, 20, 0xFFFFFFF0u), {}},
      {"fewer than 20 bytes left", Bytes(19, 0), {}},
      {"empty read", Bytes{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(taken_from(c.buffer), c.want) << c.name;
}

TEST(BpfRecordWalk, second_call_goes_on_after_the_taken_record) {
  Bytes buffer = join({record(udp_to({127, 0, 0, 1})), record(udp_to({172, 21, 0, 2})), record(udp_to({10, 1, 1, 1}))});
  auto first = next_target_record(buffer, 0, kRanges);
  ASSERT_TRUE(first);
  // The skipped record takes 60 bytes with padding, then come 20 of header and 4 of family word:
  // offset 84.
  EXPECT_EQ(first->packet_offset, record(udp_to({127, 0, 0, 1})).size() + 24);
  EXPECT_EQ(first->packet_length, udp_to({172, 21, 0, 2}).size());
  auto second = next_target_record(buffer, first->next_offset, kRanges);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->next_offset, buffer.size());
  EXPECT_FALSE(next_target_record(buffer, second->next_offset, kRanges));
}

TEST(BpfRecordWalk, skips_a_record_with_a_long_header) {
  // A header longer than the 20 bytes the system uses today is honoured, not refused.
  Bytes buffer = record(udp_to({10, 0, 0, 7}), true, 24);
  // The packet starts at 28. Assuming a 20-byte header would read the family word at 24 as the
  // packet's start and drop it.
  EXPECT_EQ(taken_from(buffer), std::vector<int>{7});
}

}  // namespace
}  // namespace bm::platform

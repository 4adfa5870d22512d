/*
 * Checks the variable-length integers of QUIC and the reader that walks a buffer of them. The
 * writer must pick the shortest form, while the reader must accept longer ones and give nothing
 * for truncated input. ByteReader is then driven through one buffer, where each call depends on
 * the position the previous one left.
 */
#include "webtransport/varint.h"

#include <gtest/gtest.h>

#include "webtransport/support/hex.h"

namespace bm::webtransport {
namespace {

using test::hex;
using test::to_hex;

TEST(Varint, encodes_shortest_form_and_reads_back) {
  struct Case {
    std::uint64_t value;
    const char* wire;
  };
  // The top two bits of the first byte give the length, so values sit on both sides of each step:
  // 63 fits in one byte, 64 needs two (40 40), and 16384 needs four.
  const Case cases[] = {
      {0, "00"},
      {37, "25"},
      {63, "3f"},
      {64, "40 40"},
      {0x41, "40 41"},
      {15293, "7b bd"},
      {16383, "7f ff"},
      {16384, "80 00 40 00"},
      {494878333, "9d 7f 3e 7d"},
      {1073741824, "c0 00 00 00 40 00 00 00"},
      {151288809941952652, "c2 19 7c 5e ff 14 e8 8c"},
      {kMaxVarint, "ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    Bytes out;
    append_varint(out, c.value);
    EXPECT_EQ(to_hex(out), c.wire) << c.value;
    EXPECT_EQ(varint_length(c.value), out.size()) << c.value;
    auto read = read_varint(hex(c.wire));
    ASSERT_TRUE(read) << c.value;
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->length, out.size());
  }
}

TEST(Varint, reads_non_shortest_encodings_too) {
  auto read = read_varint(hex("40 25"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, 37u);
  EXPECT_EQ(read->length, 2u);
}

TEST(Varint, incomplete_input_gives_nothing) {
  // Each first byte promises 2, 4 or 8 bytes and the text stops one short.
  for (const char* wire : {"", "40", "80 00 00", "c0 00 00 00 00 00 00"}) {
    EXPECT_FALSE(read_varint(hex(wire))) << wire;
  }
}

TEST(ByteReader, takes_fields_in_order_and_stops_at_the_end) {
  const Bytes data = hex("40 41 00 00 00 07 62 79");
  ByteReader reader(data);
  EXPECT_EQ(reader.varint(), 0x41u);
  EXPECT_EQ(reader.u32(), 7u);
  // After 2 + 4 bytes two remain, so taking three fails and must leave the position alone for the
  // next take.
  EXPECT_FALSE(reader.take(3));
  auto rest = reader.take(2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(to_hex(*rest), "62 79");
  EXPECT_TRUE(reader.empty());
  EXPECT_FALSE(reader.varint());
}

}  // namespace
}  // namespace bm::webtransport

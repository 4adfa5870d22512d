/*
 * Checks strict IPv4 parsing and the conversions between dotted text and a 32-bit number.
 */
#include "common/ipv4.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(Ipv4Address, parses_only_strict_dotted_decimal) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.0.0.0", true},      {"255.255.255.255", true}, {"10.1.2.3", true},   {"256.0.0.1", false},
      {"10.021.0.0", false},  {"10.0.0", false},         {"10.0.0.0.0", false}, {" 10.0.0.0", false},
      {"10.0.0.0 ", false},   {"1000.0.0.0", false},     {"", false},          {"a.b.c.d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Ipv4Address::parse(c.text).has_value(), c.valid) << c.text;
}

TEST(Ipv4Address, round_trips_through_uint32) {
  auto a = *Ipv4Address::parse("172.21.0.1");
  // The first octet is the most significant byte: 172, 21, 0 and 1 are 0xAC, 0x15, 0x00 and 0x01,
  // which joined give 0xAC150001.
  EXPECT_EQ(a.to_uint32(), 0xAC150001u);
  EXPECT_EQ(Ipv4Address::from_uint32(0xAC150001u), a);
  EXPECT_EQ(a.to_string(), "172.21.0.1");
}

}  // namespace
}  // namespace bm

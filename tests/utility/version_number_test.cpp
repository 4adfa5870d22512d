/*
 * Checks which texts parse_version() accepts, and how the values it returns compare.
 */
#include "utility/updater/version_number.h"

#include <gtest/gtest.h>

namespace bm::utility {
namespace {

TEST(ParseVersion, reads_three_decimal_parts_and_refuses_everything_else) {
  struct Case {
    const char* text;
    std::optional<VersionNumber> want;
  };
  // Each part must fit in 64 bits: 18446744073709551615 is 2^64 - 1 and passes, one more is
  // refused and does not wrap to 0. Whitespace is dropped around the whole text but not inside it,
  // and a part may have one plus sign but needs a digit.
  const Case cases[] = {
      {"1.2.3", VersionNumber{1, 2, 3}},
      {"  1.2.3\t\n", VersionNumber{1, 2, 3}},
      {"+1.+2.+3", VersionNumber{1, 2, 3}},
      {"01.002.0003", VersionNumber{1, 2, 3}},
      {"18446744073709551615.0.0", VersionNumber{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.2.3a", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(ParseVersion, orders_by_major_then_minor_then_patch) {
  EXPECT_LT(*parse_version("1.2.2"), *parse_version("1.2.3"));
  EXPECT_LT(*parse_version("1.2.9"), *parse_version("1.3.0"));
  EXPECT_LT(*parse_version("1.9.9"), *parse_version("2.0.0"));
  // Leading zeros and plus signs are gone after parsing, so they do not affect equality.
  EXPECT_EQ(*parse_version("1.2.2"), *parse_version("01.2.+2"));
}

}  // namespace
}  // namespace bm::utility

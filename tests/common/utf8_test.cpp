/*
 * Checks finding, testing for and replacing ill-formed UTF-8 on the same table of byte strings.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bm {
namespace {

TEST(Utf8, finds_and_replaces_ill_formed_sequences) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::size_t> first_invalid;
    std::string replaced;
  };
  // The offset is where the bad sequence starts. Each ill-formed part gets one replacement: E0
  // must be followed by A0 to BF, so in E0 80 AF the E0 stands alone, 80 and AF are stray, and
  // three marks result. F0 9F 98 is a valid beginning, so it gets one.
  const std::vector<Case> cases = {
      {"ascii", "abc", std::nullopt, "abc"},
      {"two, three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation byte", "a\x80z", 1, "a" + r + "z"},
      {"overlong two-byte form", "\xC0\xAF", 0, r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", 0, r + r + r},
      {"surrogate", "x\xED\xA0\x80", 1, "x" + r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, r + r + r + r},
      // A truncated sequence is one maximal ill-formed prefix: one replacement.
      {"truncated three-byte form before ascii", "\xE2\x82z", 0, r + "z"},
      {"truncated four-byte form at the end", "ok\xF0\x9F\x98", 2, "ok" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8_offset(c.bytes), c.first_invalid) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.first_invalid.has_value()) << c.name;
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.replaced) << c.name;
  }
}

}  // namespace
}  // namespace bm

/*
 * Checks how long text is shortened for display, both directly and as a format argument.
 */
#include "common/printable_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

TEST(ShownText, a_long_text_shows_its_first_256_bytes_in_whole_characters_and_its_length) {
  const std::string a256(256, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string shown;
  };
  // The length in brackets is that of the whole text in bytes: 255 + 2 + 1 gives 258 in the last
  // case, though only 255 are shown.
  const std::vector<Case> cases = {
      {"short", "edge-1", "edge-1"},
      {"exactly the limit", a256, a256},
      {"one byte over", a256 + "b", a256 + "... (257 bytes)"},
      {"100 KB", std::string(100 * 1024, 'S'), std::string(256, 'S') + "... (102400 bytes)"},
      // "é" is two bytes: the cut does not split it.
      {"a character across the limit", std::string(255, 'a') + "\xc3\xa9" + "z", std::string(255, 'a') + "... (258 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_text(c.text), c.shown);
    EXPECT_EQ(format_shown("<{}>", c.text), "<" + c.shown + ">");
  }
}

TEST(ShownText, formatting_cuts_texts_only_and_keeps_their_format) {
  const std::string long_text(1000, 'x');
  const char* c_text = long_text.c_str();
  // The width still applies to a short text, so {:>3} pads "ab" to three characters, and {:?}
  // still quotes and escapes.
  EXPECT_EQ(format_shown("{} {} {:>3} {:?}", std::string_view(long_text), c_text, "ab", std::string("q\"")),
            std::string(256, 'x') + "... (1000 bytes) " + std::string(256, 'x') + "... (1000 bytes)  ab \"q\\\"\"");
  EXPECT_EQ(format_shown("{} {:02x} {}", 123456789, 10, 1.5), "123456789 0a 1.5");
}

}  // namespace
}  // namespace bm

/*
 * Checks base64 in both directions and pins the exact error text for malformed input. Decoding is
 * strict: each byte string has one accepted text, so missing padding, line breaks and stray bits
 * are errors.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

TEST(Base64, encodes_and_decodes_the_standard_vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, refuses_every_text_that_is_not_the_one_canonical_form) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The length is judged first: the line break case reports 9 characters, not the bad one at
  // offset 4. In "Zh==" the h stands for 33, binary 100001; one byte needs only its top two bits,
  // so the low 0001 must be refused.
  const std::vector<Case> cases = {
      {"missing padding", "Zg", "invalid length 2 (not a multiple of 4)"},
      {"one padding character short", "Zg=", "invalid length 3 (not a multiple of 4)"},
      {"character outside the alphabet", "Zm9*", "invalid character at offset 3"},
      {"url-safe alphabet", "AP_-Pj8=", "invalid character at offset 2"},
      {"line break", "Zm9v\nYmFy", "invalid length 9 (not a multiple of 4)"},
      {"space inside a quantum", "Zm 9", "invalid character at offset 2"},
      {"padding inside the text", "Zg==Zm8=", "invalid padding at offset 2"},
      {"padding in the middle of a quantum", "Z=g=", "invalid padding at offset 1"},
      {"three padding characters", "Z===", "invalid padding at offset 1"},
      {"only padding", "====", "invalid padding at offset 0"},
      {"non-zero bits after one byte", "Zh==", "non-zero trailing bits at offset 1"},
      {"non-zero bits after two bytes", "Zm9=", "non-zero trailing bits at offset 2"},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace bm

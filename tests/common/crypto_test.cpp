/*
 * Checks key derivation, authenticated encryption and random bytes. Published vectors pin the
 * exact output, while the other tests cover round trips, altered input and wrong key sizes.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace bm {
namespace {

std::string from_hex(std::string_view hex) {
  std::string bytes;
  // Takes two digits per byte, so "0b0c" gives two bytes; an odd last digit would be dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(Crypto, hkdf_sha256_matches_the_rfc_5869_vectors) {
  struct Case {
    std::string name, ikm, salt, info, okm;
  };
  const Case cases[] = {
      {"basic", std::string(22, '\x0b'), from_hex("000102030405060708090a0b0c"),
       from_hex("f0f1f2f3f4f5f6f7f8f9"),
       from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
      {"empty salt and info", std::string(22, '\x0b'), "", "",
       from_hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
  };
  for (const auto& c : cases) {
    // The 42 bytes asked for are more than one SHA-256 output of 32, so the expansion needs a
    // second block and has to cut it to 10 bytes.
    auto okm = hkdf_sha256(c.ikm, c.salt, c.info, 42);
    ASSERT_TRUE(okm) << c.name << ": " << okm.error().message;
    EXPECT_EQ(*okm, c.okm) << c.name;
  }
}

TEST(Crypto, hkdf_accepts_empty_key_material) {
  auto okm = hkdf_sha256("", "salt", "info", 32);
  ASSERT_TRUE(okm) << okm.error().message;
  EXPECT_EQ(okm->size(), 32u);
}

TEST(Crypto, aes_256_gcm_matches_the_published_vectors) {
  // Zero key and nonce; the sealed form is the ciphertext followed by the tag.
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  struct Case {
    std::string plaintext, sealed;
  };
  const Case cases[] = {
      {"", from_hex("530f8afbc74536b9a963b4f1c4cb738b")},
      {std::string(16, '\0'), from_hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
  };
  for (const auto& c : cases) {
    auto sealed = aes_256_gcm_seal(key, nonce, c.plaintext);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(*sealed, c.sealed);
    auto opened = aes_256_gcm_open(key, nonce, c.sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(Crypto, aes_256_gcm_seals_with_tag_and_refuses_altered_input) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  auto sealed = aes_256_gcm_seal(key, nonce, "plain text");
  ASSERT_TRUE(sealed) << sealed.error().message;
  // GCM does not pad, so 10 bytes of text stay 10 bytes and only the tag is added.
  ASSERT_EQ(sealed->size(), 10 + kAesGcmTagSize);
  auto opened = aes_256_gcm_open(key, nonce, *sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "plain text");

  std::string flipped = *sealed;
  // Offset 3 lies in the ciphertext, before the tag. One changed bit there must make opening fail
  // rather than return altered text.
  flipped[3] ^= 1;
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, flipped));
  EXPECT_FALSE(aes_256_gcm_open(std::string(32, 'K'), nonce, *sealed));
  EXPECT_FALSE(aes_256_gcm_open(key, std::string(12, 'N'), *sealed));
  // 15 bytes are fewer than a tag, so the input must be refused before a tag is split off;
  // otherwise the ciphertext length would fall below zero.
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, sealed->substr(0, 15)));
  EXPECT_FALSE(aes_256_gcm_seal(std::string(16, 'k'), nonce, "x")) << "a short key";
}

TEST(Crypto, random_bytes_differ_between_calls) {
  auto a = random_bytes(16);
  auto b = random_bytes(16);
  ASSERT_TRUE(a && b);
  // Two equal draws of 16 random bytes are possible in theory, but with odds of 1 in 2^128.
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace bm

/*
 * Encodes through OpenSSL but decodes by hand, since the strict rules need each character, the
 * padding and the leftover bits checked separately. The decoder looks characters up in a table
 * built at compile time.
 */
#include "common/base64.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace bm {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

// Maps each byte value to its 6-bit value, or to kInvalid. '=' is not in the alphabet, so padding
// in the wrong place also reads as invalid.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters: 4 bytes make (4 + 2) / 3 = 2 groups, so 8
  // characters.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock writes a terminating NUL after the text, so leave room for it.
  text.resize(text.size() + 1);
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  }
  std::size_t padding = 0;
  // The length is a multiple of 4 here, so a non-empty text has at least 4 characters and size() -
  // 2 is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    std::uint8_t value = kDecode[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) {
      if (text[i] == '=') return fail(fmt::format("invalid padding at offset {}", i));
      return fail(fmt::format("invalid character at offset {}", i));
    }
    // Old bits may fall off the top: at most 12 are pending at once, and the mask below picks out
    // the byte.
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // The bits left over from the last character must be zero, or two texts would decode
  // to the same bytes.
  if ((bits & ((1u << bit_count) - 1)) != 0) {
    // "QQ==" leaves four zero bits and gives "A"; "QR==" leaves 0001 and fails at offset 1.
    return fail(fmt::format("non-zero trailing bits at offset {}", data_end - 1));
  }
  return bytes;
}

}  // namespace bm

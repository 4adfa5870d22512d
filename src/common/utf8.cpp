#include "common/utf8.h"

#include <cstdint>

namespace bm {

namespace {

struct Sequence {
  bool well_formed;
  std::size_t length;  // of the sequence, or of its maximal ill-formed prefix (at least 1)
};

// Reads one sequence at s[i] by the table of well-formed byte sequences: the second byte's
// range depends on the lead byte, which rules out overlongs, surrogates and values past
// U+10FFFF.
Sequence sequence_at(std::string_view s, std::size_t i) {
  auto lead = static_cast<std::uint8_t>(s[i]);
  if (lead < 0x80) return {true, 1};
  std::size_t continuation;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, 1};
  }
  for (std::size_t k = 1; k <= continuation; ++k) {
    if (i + k >= s.size()) return {false, k};
    auto byte = static_cast<std::uint8_t>(s[i + k]);
    if (byte < low || byte > high) return {false, k};
    low = 0x80;
    high = 0xBF;
  }
  return {true, continuation + 1};
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8_offset(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Sequence sequence = sequence_at(s, i);
    if (!sequence.well_formed) return i;
    i += sequence.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8_offset(s).has_value(); }

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Sequence sequence = sequence_at(s, i);
    if (sequence.well_formed) {
      out.append(s.substr(i, sequence.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += sequence.length;
  }
  return out;
}

}  // namespace bm

#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte that starts an ill-formed sequence, or nullopt when the
// bytes are well-formed UTF-8.
std::optional<std::size_t> first_invalid_utf8_offset(std::string_view bytes);

// The bytes with every ill-formed sequence (each maximal ill-formed prefix) replaced by
// U+FFFD, as text decoders do when they must not fail.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace bm

#pragma once
#include <string>
#include <string_view>

namespace bm {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, for showing foreign text.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace bm

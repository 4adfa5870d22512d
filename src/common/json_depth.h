#pragma once
// Nesting of JSON text, measured before a recursive parser, copier or printer touches it,
// so text from outside cannot exhaust the stack.
#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace bm {

inline constexpr std::size_t kMaxJsonDepth = 64;

// Fails when arrays and objects nest deeper than max_depth. Brackets inside strings do
// not count; the text need not be valid JSON otherwise (the parser judges that).
Result<void> check_json_depth(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace bm

#pragma once
// Base64 with the standard alphabet and padding. The decoder is strict: no white space,
// canonical padding and zero trailing bits, so every byte string has exactly one text.
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm {

// Encodes bytes (held in a std::string) as padded standard Base64.
std::string base64_encode(std::string_view bytes);

// Decodes padded standard Base64. The error names the defect and where it is.
Result<std::string> base64_decode(std::string_view text);

}  // namespace bm

#pragma once
// A JSON reader for files and replies that must hold exactly one well-formed value:
// it refuses a member name given twice in one object, anything but white space after
// the value, comments and a leading byte-order mark.
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace bm {

Result<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace bm

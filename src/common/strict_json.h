#pragma once
// JSON readers for bytes from outside (files, replies from the network). Both refuse
// nesting deeper than kMaxJsonDepth while reading, so nothing that later recurses over
// the value (copies, dumps, comparisons) can run out of stack, and both turn every
// failure of the JSON library (numbers out of a double's range included) into an error.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_depth.h"

namespace bm {

// Exactly one well-formed value, white space around it allowed.
Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// As parse_json, and further refuses a member name given twice in one object, comments
// and a leading byte-order mark: for files and replies that must hold exactly one value.
Result<nlohmann::json> parse_strict_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace bm

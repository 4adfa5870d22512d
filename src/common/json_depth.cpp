/*
 * Scans the text once with a counter and two flags, so the check itself never recurses.
 */
#include "common/json_depth.h"

#include <fmt/format.h>

namespace bm {

Result<void> check_json_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escaped character is passed over unseen: the quote in \" does not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return fail(fmt::format("JSON nested deeper than {} levels", max_depth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Guarded above against a stray closer, which would wrap the unsigned counter.
      --depth;
    }
  }
  return {};
}

}  // namespace bm

#pragma once
// Status lines as people read them: "404 Not Found".
#include <string>
#include <string_view>

namespace bm {

// The standard reason phrase of an HTTP status code, or "" when the code has none.
std::string_view http_reason_phrase(long status);

// The code, a blank and its reason phrase ("403 Forbidden"); the code alone when it
// has no standard phrase.
std::string http_status_text(long status);

}  // namespace bm

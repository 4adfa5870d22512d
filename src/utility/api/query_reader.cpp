/*
 * Splits a query at "&" and "=", decodes each half and keeps the fields the caller listed.
 * Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its key or value.
 * Required fields are checked once the whole query has been read.
 */
#include "utility/api/query_reader.h"

#include <fmt/format.h>

#include "utility/api/request_path.h"

namespace bm::utility {

Result<std::map<std::string, std::string, std::less<>>> read_query(std::string_view query,
                                                                   const std::vector<QueryField>& fields) {
  std::map<std::string, std::string, std::less<>> values;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Stray separators are skipped: "a=1&&b=2" gives two pairs.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    // A key without "=" gets an empty value and still counts as present.
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    for (const auto& field : fields) {
      if (field.name != key) continue;
      if (values.contains(key)) return fail(fmt::format("duplicate field `{}`", key));
      values.emplace(key, std::move(value));
    }
  }
  for (const auto& field : fields)
    if (field.required && !values.contains(field.name)) return fail(fmt::format("missing field `{}`", field.name));
  return values;
}

}  // namespace bm::utility

#include "common/strict_json.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bm {

Result<nlohmann::json> parse_strict_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("JSON text starts with a byte-order mark");

  // One set of member names per object being read; a key belongs to the innermost one.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto track_names = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      open_objects.pop_back();
    } else if (event == Event::key && duplicate.empty()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) {
        duplicate = parsed.get<std::string>();
      }
    }
    return true;
  };

  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), track_names);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(e.what());
  }
  if (!duplicate.empty()) return fail(fmt::format("member \"{}\" is given twice", duplicate));
  return value;
}

}  // namespace bm

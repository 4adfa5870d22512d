#include "common/strict_json.h"

#include <exception>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bm {
namespace {

using Event = nlohmann::json::parse_event_t;

// Thrown from the parser callback to stop reading at once; the partial value is dropped.
struct StopReading {
  std::string reason;
};

void count_depth(Event event, std::size_t& depth, std::size_t max_depth) {
  if (event == Event::object_start || event == Event::array_start) {
    if (++depth > max_depth) throw StopReading{fmt::format("JSON nesting deeper than {} levels", max_depth)};
  } else if (event == Event::object_end || event == Event::array_end) {
    --depth;
  }
}

template <typename Callback>
Result<nlohmann::json> parse_with(std::string_view text, Callback callback) {
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const StopReading& stop) {
    return fail(stop.reason);
  } catch (const std::exception& e) {
    // parse_error, out_of_range for numbers beyond a double, bad_alloc, ...
    return fail(e.what());
  }
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  return parse_with(text, [&](int, Event event, nlohmann::json&) {
    count_depth(event, depth, max_depth);
    return true;
  });
}

Result<nlohmann::json> parse_strict_json(std::string_view text, std::size_t max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("JSON text starts with a byte-order mark");

  std::size_t depth = 0;
  // One set of member names per object being read; a key belongs to the innermost one.
  std::vector<std::set<std::string>> open_objects;
  return parse_with(text, [&](int, Event event, nlohmann::json& parsed) {
    count_depth(event, depth, max_depth);
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      open_objects.pop_back();
    } else if (event == Event::key && !open_objects.back().insert(parsed.get<std::string>()).second) {
      throw StopReading{fmt::format("member \"{}\" is given twice", parsed.get<std::string>())};
    }
    return true;
  });
}

}  // namespace bm

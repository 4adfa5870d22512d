/*
 * Checks two JSON readers that report bad input as an error value. parse_strict_json also refuses
 * a member name given twice in one object, while parse_json lets it pass. Both accept nesting 64
 * levels deep, and both refuse numbers that do not fit a double.
 */
#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

TEST(StrictJson, accepts_one_value_with_surrounding_white_space) {
  auto value = parse_strict_json(" \t\r\n{\"a\": [1, {\"a\": 2}], \"b\": {\"a\": null}}\n ");
  ASSERT_TRUE(value) << value.error().message;
  // The same name in different objects is not a duplicate.
  EXPECT_EQ((*value)["a"][1]["a"], 2);
  EXPECT_TRUE((*value)["b"]["a"].is_null());
}

TEST(StrictJson, refuses_duplicates_trailing_text_and_other_defects) {
  struct Case {
    std::string name;
    std::string text;
    std::string error_part;
  };
  // Each case names a part of the message, so a text refused for the wrong reason fails too. The
  // 200000 open brackets are also incomplete JSON, yet the nesting must be the reported defect.
  const std::vector<Case> cases = {
      {"duplicate at top", R"({"a": 1, "b": 2, "a": 1})", "member \"a\" is given twice"},
      {"duplicate in nested object", R"({"x": {"a": 1, "a": 2}})", "member \"a\" is given twice"},
      {"duplicate inside an array element", R"([{"k": 1}, {"k": 1, "k": 2}])", "member \"k\" is given twice"},
      {"trailing text", R"({"a": 1} x)", "parse error"},
      {"second value", R"({"a": 1}{"a": 1})", "parse error"},
      {"comment", "{\"a\": 1} // note", "parse error"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"empty text", "", "parse error"},
      {"invalid UTF-8 in a string", "\"\xff\"", "parse error"},
      {"number beyond a double", R"({"n": 1e999})", "number overflow"},
      {"negative number beyond a double", "[-6e667]", "number overflow"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "nesting deeper than 64"},
      {"deep nesting left open", std::string(200000, '['), "nesting deeper than 64"},
  };
  for (const auto& c : cases) {
    auto value = parse_strict_json(c.text);
    ASSERT_FALSE(value) << c.name;
    EXPECT_NE(value.error().message.find(c.error_part), std::string::npos) << c.name << ": " << value.error().message;
  }
}

TEST(Json, reads_outside_bytes_without_throwing) {
  const std::string at_limit = std::string(64, '[') + std::string(64, ']');
  // Builds 65 nested objects around the number 1, one level past the limit, to show that objects
  // count like arrays.
  const std::string objects_past_limit = [] {
    std::string text;
    for (int i = 0; i < 65; ++i) text += "{\"a\":";
    return text + "1" + std::string(65, '}');
  }();
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // "65 levels of arrays" is the text at the limit wrapped in one more pair: 64 + 1 = 65.
  const std::vector<Case> cases = {
      {"64 levels", at_limit, true},
      {"65 levels of arrays", "[" + at_limit + "]", false},
      {"65 levels of objects", objects_past_limit, false},
      {"number beyond a double", "1e999", false},
      {"largest double", "1.7976931348623157e308", true},
      {"a name given twice is not checked", R"({"a": 1, "a": 2})", true},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    EXPECT_EQ(value.has_value(), c.accepted) << c.name << ": " << (value ? "" : value.error().message);
    // Only the "64 levels" case matches: it must be accepted by the strict reader too, which ties
    // both to the same limit.
    if (c.name.starts_with("64")) {
      EXPECT_EQ(parse_strict_json(c.text).has_value(), c.accepted) << c.name;
    }
  }
}

}  // namespace
}  // namespace bm

/*
 * Checks that nesting is measured against a given limit, with brackets inside strings left out of
 * the count.
 */
#include "common/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace bm {
namespace {

TEST(JsonDepth, counts_only_structure_outside_strings) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // With a limit of 3, the escaped-backslash case has one outer bracket and three inner ones after
  // the string closes, so it reaches 4.
  const Case cases[] = {
      {"flat", R"({"a":1,"b":[1,2]})", true},
      {"at the limit", std::string(3, '[') + std::string(3, ']'), true},
      {"over the limit", std::string(4, '[') + std::string(4, ']'), false},
      {"brackets in strings", R"({"a":"[[[[[[","b":"\"[[[["})", true},
      {"escaped backslash ends the string", R"(["\\",[[[]]]])", false},
      {"unbalanced closers never go negative", "]]]][[[", true},
      {"very deep", std::string(100000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_json_depth(c.text, 3).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace bm

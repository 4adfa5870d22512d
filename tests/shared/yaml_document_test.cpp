#include "shared/yaml_document.h"

#include <gtest/gtest.h>

namespace bm::shared {
namespace {

TEST(YamlMapping, accepts_one_mapping_and_refuses_the_rest_as_values) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"mapping", "TargetNetworks: [10.0.0.0/8]\nOther: 1\n", ""},
      {"empty text", "", "EOF while parsing a value"},
      {"lone comma", ",", "deserializing from YAML containing more than one document is not supported"},
      {"trailing comma after a flow mapping", "{TargetNetworks: [10.0.0.0/8]},",
       "deserializing from YAML containing more than one document is not supported"},
      {"two documents", "a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"sequence at the top", "- a\n", "invalid type: expected struct YamlConfig"},
      {"duplicate key", "a: 1\na: 2\n", "duplicate field `a`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = load_yaml_mapping(c.text, "struct YamlConfig");
    if (c.error.empty()) {
      ASSERT_TRUE(root.has_value()) << root.error().message;
      EXPECT_EQ(yaml_field(*root, "Other").Scalar(), "1");
      EXPECT_FALSE(yaml_field(*root, "Absent").IsDefined());
    } else {
      ASSERT_FALSE(root.has_value());
      EXPECT_EQ(root.error().message, c.error);
    }
  }
}

TEST(YamlMapping, syntax_errors_are_values) {
  for (const char* text : {"a: [1, 2", "a: 'unterminated", "\t- x: y\n  : :"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(load_yaml_mapping(text, "struct YamlConfig").has_value());
  }
}

}  // namespace
}  // namespace bm::shared

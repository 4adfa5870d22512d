#include "shared/yaml_document.h"
#include "shared/yaml_nesting.h"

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

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The library reads ahead while collections stay open: a file of 1 MiB of "[" cost
// hundreds of megabytes before it failed. Such nesting is refused before the library
// sees the text.
TEST(YamlMapping, refuses_deep_nesting_before_the_library_reads_it) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string indented;
  for (int i = 0; i < 40; ++i) indented += std::string(i, ' ') + "k:\n";
  // Each "- k:" opens a sequence and a mapping, one indentation step for both.
  std::string indentless;
  for (int i = 0; i < 20; ++i) indentless += std::string(2 * i, ' ') + "- k:\n";
  const Case deep[] = {
      {"a mebibyte of [", std::string(1 << 20, '[')},
      {"a mebibyte of {", std::string(1 << 20, '{')},
      {"brackets after a key", "A: " + repeated("[", 33) + "x" + repeated("]", 33) + "\n"},
      {"closers hidden in a quote", "A: [[[[ \"]]]]\" " + repeated("[", 30) + "\n"},
      {"compact block sequences", "A:\n" + repeated("- ", 40) + "x\n"},
      {"33 levels", "A:\n" + repeated("- ", 32) + "x\n"},
      {"indented mappings", indented},
      {"a plain scalar holding [ and a quote before indented mappings", "A: a ['\n" + indented},
      {"a comment holding a quote before indented mappings", "A: 1 # '\n" + indented},
      {"sequences without indentation under mapping keys", "A:\n" + indentless},
      {"brackets after a tagged key", "!t [a]: " + repeated("[", 33) + "\n"},
      {"brackets after an anchor", "A: &a" + repeated("[", 33) + "\n"},
      {"brackets after a document start", "--- " + repeated("[", 33) + "\n"},
      {"brackets after a comment ended by a lone CR", "# x\r" + repeated("[", 33) + "\n"},
  };
  for (const Case& c : deep) {
    SCOPED_TRACE(c.name);
    auto root = load_yaml_mapping(c.text, "struct YamlConfig");
    EXPECT_EQ(root ? "accepted" : root.error().message, "nesting deeper than 32 levels");
  }
  const Case shallow[] = {
      {"brackets in quotes and comments",
       "A: \"[[[[[[[[[[\"  # [[[[[[[[[[\nB: 'x]]]]'\nC: [1, [2, [3]]]\n"},
      {"brackets in a block scalar", "A: |\n  " + repeated("[", 40) + "\n  more\nB: 1\n"},
      {"brackets in a block scalar of a long key", "LongerKey: >\n  " + repeated("{", 40) + "\nB: 1\n"},
      {"brackets in a block scalar in a sequence", "A:\n  - k: |\n      " + repeated("[", 40) + "\n  - |\n   " +
                                                     repeated("[", 40) + "\n"},
      {"brackets in a double-quoted scalar", "A: \"" + repeated("[", 40) + "\\n\"\n"},
      {"brackets in a single-quoted scalar over lines", "A: '" + repeated("[", 20) + "\n  " + repeated("{", 20) + "'\n"},
      {"brackets in quotes inside brackets", "A: [\"" + repeated("[", 40) + "\", '" + repeated("{", 40) + "']\n"},
      {"brackets in a plain scalar", "A: a" + repeated("[", 40) + "\n"},
      {"32 levels", "A:\n" + repeated("- ", 31) + "x\n"},
      {"many lists side by side", "A: [" + repeated("[1], ", 200) + "[2]]\n"},
      {"a usual file", "Directory: /var/lib/x\nLogRotation:\n  Generations: 4\nDebugLogging:\n  SendBuffer: 1\n"
                       "TargetNetworks:\n  - 10.0.0.0/8\n  - \"172.16.0.0/12\"\n"},
  };
  for (const Case& c : shallow) {
    SCOPED_TRACE(c.name);
    auto root = load_yaml_mapping(c.text, "struct YamlConfig");
    EXPECT_TRUE(root.has_value()) << root.error().message;
  }
}

// The quick pass alone must see every run of open brackets the library will read ahead:
// whichever way the library takes a lone CR (as a line end or as a character of its
// line), and wherever a block scalar may end.
TEST(YamlFlowNesting, the_quick_pass_sees_every_run_of_brackets_the_library_opens) {
  const std::string run = repeated("[", 33) + "\n";
  const std::pair<const char*, std::string> deep[] = {
      // The library reads one line: a plain scalar with "|" in it, then a mapping whose
      // value is the run; read as two lines, the "|" would start a block scalar.
      {"a block scalar indicator after a lone CR", " : .\r| A: " + run},
      // The library reads the run as part of the comment; read as two lines, it is not.
      {"brackets after a comment and a lone CR", "# x\r" + run},
      {"a quote after a lone CR", "A: [x\r\"\n" + run},
      // "B" starts a mapping at column 2 (the value of an empty key), so its block scalar
      // takes only lines indented deeper than that: the run is not in it.
      {"a block scalar under a key after another key on its line", ": B: |\n  " + run},
      // Inside brackets a plain scalar goes on over lines: the quote is its text.
      {"a quote that goes on a plain scalar inside brackets", "A: [x\n', " + run},
      // A ":" with no blank after it starts a plain scalar there, unless it follows a
      // quoted scalar or a closing bracket.
      {"a quote after a colon that starts a plain scalar inside brackets", "A: [:\"z, " + run},
      // A tag ends at a character no tag holds, and a plain scalar starts there.
      {"a quote going on a plain scalar that follows a tag", "A: [!t\\x\n', " + run},
      // Out of brackets a plain scalar goes on over lines indented deeper than its key.
      {"a quote going on a plain scalar out of brackets", "A: x\n '\n" + run},
      {"a block scalar indicator going on a plain scalar", "A: x\n |\n '\n" + run},
      // A quoted key at the indentation of the key before it is a node of its own.
      {"a quoted key after a plain value", "A: x\n'B #': " + run},
      {"a quoted key after a plain value in a sequence entry", "- k: x\n  'q #': " + run},
  };
  for (const auto& [name, text] : deep) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(yaml_flow_nesting_within(text));
  }
  // A ":" right after a quoted key is an indicator: the quote after it hides its brackets.
  EXPECT_TRUE(yaml_flow_nesting_within("A: [\"k\":\"" + repeated("[", 40) + "\", 'k':'" + repeated("{", 40) + "']\n"));
  // Line ends of every kind around shallow lists: within.
  EXPECT_TRUE(yaml_flow_nesting_within("A: [1, [2]]\r\nB: [3]\rC: 'x\ry'\n# [[\r[[\n", 4));
}

TEST(YamlMapping, syntax_errors_are_values) {
  for (const char* text : {"a: [1, 2", "a: 'unterminated", "\t- x: y\n  : :"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(load_yaml_mapping(text, "struct YamlConfig").has_value());
  }
}

}  // namespace
}  // namespace bm::shared

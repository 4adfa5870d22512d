/*
 * Checks that init's arguments are read without an error for odd input: parse_init_options runs on
 * each list, and the resulting options are compared field by field. The cut of a text at its first
 * line is tested separately.
 */
#include "agent/core/init_options.h"

#include <gtest/gtest.h>

namespace bm::agent {
namespace {

TEST(InitOptions, scan_rules) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string endpoint, end_name, code;
    // Optional, so that a certificate given as empty text can be told from one not given.
    std::optional<std::string> cert;
    bool code_from_stdin = false;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "", "", "", std::nullopt},
      {"option without value", {"--auth-manager-endpoint"}, "", "", "", std::nullopt},
      {"all four", {"--auth-manager-endpoint", "https://am", "--end-name", "n", "--protection-code", "c", "--accept-server-cert", "P"},
       "https://am", "n", "c", "P"},
      {"later occurrence wins", {"--end-name", "a", "--end-name", "b"}, "", "b", "", std::nullopt},
      {"value that is an option name acts as one", {"--end-name", "--auth-manager-endpoint", "https://am"},
       "https://am", "--auth-manager-endpoint", "", std::nullopt},
      {"unknown arguments ignored", {"x", "--auth-manager-endpoint", "e", "y"}, "e", "", "", std::nullopt},
      {"empty certificate still present", {"--accept-server-cert", ""}, "", "", "", ""},
      {"names compared whole", {"--end-name=foo", "--END-NAME", "x"}, "", "", "", std::nullopt},
      {"values kept untrimmed", {"--auth-manager-endpoint", " https://am/ "}, " https://am/ ", "", "", std::nullopt},
      {"code from standard input", {"--protection-code-stdin", "--auth-manager-endpoint", "e"}, "e", "", "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitOptions o = parse_init_options(c.args);
    EXPECT_EQ(o.auth_manager_endpoint, c.endpoint);
    EXPECT_EQ(o.end_name, c.end_name);
    EXPECT_EQ(o.protection_code, c.code);
    EXPECT_EQ(o.accept_server_cert, c.cert);
    EXPECT_EQ(o.protection_code_from_stdin, c.code_from_stdin);
  }
}

// Both line endings are dropped, and a text without one is returned whole.
TEST(InitOptions, first_line_drops_the_line_ending) {
  EXPECT_EQ(first_line("abc\r\nrest"), "abc");
  EXPECT_EQ(first_line("abc\nrest"), "abc");
  EXPECT_EQ(first_line("abc"), "abc");
  EXPECT_EQ(first_line(""), "");
}

}  // namespace
}  // namespace bm::agent

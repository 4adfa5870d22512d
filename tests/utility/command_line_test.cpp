/*
 * Runs parse_command_line on lists of arguments and checks what it returns and prints. The result
 * is either a CommandLine to carry out or an exit code, 0 after help and 2 after a usage error.
 * The tests go through parse(), which captures both output streams, so they can also check which
 * stream a message went to.
 */
#include "utility/cli/command_line.h"

#include <gtest/gtest.h>

namespace bm::utility {
namespace {

struct Parsed {
  std::variant<CommandLine, int> result;
  std::string out;
  std::string err;
};

// Both captures must start before the call and are ended by reading them, so the assertions that
// follow print normally. "host-name" is the default that end_name takes when --end-name is not
// given.
Parsed parse(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = parse_command_line(args, "host-name");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {result, out, err};
}

TEST(CommandLine, reads_each_subcommand_and_its_options) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    // Checks the options of one case; it is empty where the command alone matters.
    std::function<void(const CommandLine&)> check;
  };
  // No arguments at all select the window command. An option given as an empty text stays empty
  // and is not replaced by its default, as the second init case shows. The last case uses the
  // largest values that fit: 65535 for a 16-bit port and 4294967295 for an unsigned 32-bit process
  // id.
  const Case cases[] = {
      {{}, Command::window, [](const CommandLine&) {}},
      {{"init", "--auth-manager-endpoint", "https://am.test"}, Command::init,
       [](const CommandLine& c) {
         EXPECT_EQ(c.auth_manager_endpoint, "https://am.test");
         EXPECT_EQ(c.end_name, "host-name");
       }},
      {{"init", "--auth-manager-endpoint", "", "--end-name", ""}, Command::init,
       [](const CommandLine& c) {
         EXPECT_EQ(c.auth_manager_endpoint, "");
         EXPECT_EQ(c.end_name, "");
       }},
      {{"status"}, Command::status, [](const CommandLine&) {}},
      {{"start"}, Command::start, [](const CommandLine&) {}},
      {{"stop"}, Command::stop, [](const CommandLine&) {}},
      {{"update-check"}, Command::update_check, [](const CommandLine&) {}},
      {{"update-apply"}, Command::update_apply, [](const CommandLine& c) { EXPECT_FALSE(c.yes); }},
      {{"update-apply", "--yes"}, Command::update_apply, [](const CommandLine& c) { EXPECT_TRUE(c.yes); }},
      {{"serve"}, Command::serve,
       [](const CommandLine& c) {
         EXPECT_EQ(c.port, 9091);
         EXPECT_EQ(c.parent_pid, std::nullopt);
         EXPECT_EQ(c.token_file, std::nullopt);
       }},
      {{"serve", "--port", "65535", "--parent-pid", "4294967295", "--token-file", "/tmp/t"}, Command::serve,
       [](const CommandLine& c) {
         EXPECT_EQ(c.port, 65535);
         EXPECT_EQ(c.parent_pid, 4294967295u);
         EXPECT_EQ(c.token_file, "/tmp/t");
       }},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    // Stops the test here on an exit code, since std::get below would throw; the captured error
    // text says why parsing failed.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(p.result)) << testing::PrintToString(c.args) << p.err;
    const auto& line = std::get<CommandLine>(p.result);
    EXPECT_EQ(line.command, c.command) << testing::PrintToString(c.args);
    c.check(line);
  }
}

TEST(CommandLine, help_goes_to_standard_output_with_exit_code_0) {
  Parsed p = parse({"--help"});
  ASSERT_EQ(std::get<int>(p.result), 0);
  EXPECT_NE(p.out.find("BrindleMoors End Utility \u2014 Registration and daemon management"), std::string::npos);
  for (const char* name : {"init", "status", "start", "stop", "update-check", "update-apply", "serve"})
    EXPECT_NE(p.out.find(name), std::string::npos) << name;
  EXPECT_EQ(p.err, "");

  // After a subcommand, --help describes that subcommand's own options.
  Parsed sub = parse({"serve", "--help"});
  ASSERT_EQ(std::get<int>(sub.result), 0);
  EXPECT_NE(sub.out.find("--token-file"), std::string::npos);
}

TEST(CommandLine, usage_errors_print_on_standard_error_with_exit_code_2) {
  // Covers an unknown command, a missing required option, an option without its value, ports on
  // both sides of the valid range (70000 is above 65535), a process id that is not a number, and
  // surplus words, including a second subcommand. The short forms -h and -y are refused as well,
  // so just the long spellings work.
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"init"},
      {"init", "--auth-manager-endpoint"},
      {"serve", "--port", "70000"},
      {"serve", "--port", "-1"},
      {"serve", "--parent-pid", "x"},
      {"status", "extra"},
      {"-h"},
      {"update-apply", "-y"},
      {"status", "start"},
  };
  for (const auto& args : cases) {
    Parsed p = parse(args);
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << testing::PrintToString(args);
    EXPECT_EQ(std::get<int>(p.result), 2) << testing::PrintToString(args);
    EXPECT_NE(p.err, "") << testing::PrintToString(args);
    EXPECT_EQ(p.out, "") << testing::PrintToString(args);
  }
  // The message has to name the missing option, not merely report an error.
  EXPECT_NE(parse({"init"}).err.find("--auth-manager-endpoint"), std::string::npos);
}

}  // namespace
}  // namespace bm::utility

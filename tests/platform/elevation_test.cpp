/*
 * Checks how a script is started with administrator rights and how the outcome is judged. The argv
 * builders for both systems are pure functions, so both are tested on any platform. The run itself
 * goes through a recording runner that gives a prepared answer and keeps the argv and options, so
 * no password prompt appears.
 */
#include "platform/elevation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/elevation_commands.h"
#include "platform/macos/elevation_commands.h"
#include "support/recording_runner.h"

namespace bm::platform {
namespace {

TEST(Elevation, osascript_hands_the_script_path_to_the_shell_as_one_quoted_word) {
  struct Case {
    std::string script;
    std::string statement;
  };
  // Two layers of quoting are at work. Double quotes and backslashes are escaped for the
  // AppleScript string, so a"b\c becomes a\"b\\c. Spaces and single quotes stay untouched there,
  // because quoted form of protects them from the shell when the script runs.
  const std::vector<Case> cases = {
      {"/tmp/d/start.sh",
       R"(do shell script "/bin/sh " & quoted form of "/tmp/d/start.sh" with administrator privileges)"},
      {"/Users/J Doe/it's/start.sh",
       R"(do shell script "/bin/sh " & quoted form of "/Users/J Doe/it's/start.sh" with administrator privileges)"},
      {R"(/tmp/a"b\c/start.sh)",
       R"(do shell script "/bin/sh " & quoted form of "/tmp/a\"b\\c/start.sh" with administrator privileges)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(osascript_script_argv(c.script), (std::vector<std::string>{"/usr/bin/osascript", "-e", c.statement}))
        << c.script;
}

TEST(Elevation, linux_runs_the_script_directly_only_for_root) {
  EXPECT_EQ(linux_elevated_script_argv("/tmp/d/s.sh", true), (std::vector<std::string>{"/bin/sh", "/tmp/d/s.sh"}));
  EXPECT_EQ(linux_elevated_script_argv("/tmp/d/s.sh", false),
            (std::vector<std::string>{"/usr/bin/pkexec", "/bin/sh", "/tmp/d/s.sh"}));
}

TEST(Elevation, only_a_normal_exit_with_code_zero_is_success) {
  struct Case {
    std::string name;
    Result<ProcessOutput> answer;
    bool succeeds;
    std::string error_part;
  };
  // The outputs list exit code, signal, standard output and standard error. Each failure must keep
  // its reason in the message: the command's own text, the signal number or the start error.
  const std::vector<Case> cases = {
      {"exit 0", ProcessOutput{0, 0, "", ""}, true, ""},
      {"cancelled prompt", ProcessOutput{1, 0, "", "User canceled. (-128)\n"}, false, "User canceled. (-128)"},
      {"signal", ProcessOutput{-1, 9, "", ""}, false, "signal 9"},
      {"not started", fail("failed to start /usr/bin/pkexec: No such file"), false, "failed to start"},
  };
  for (const auto& c : cases) {
    test::RecordingRunner runner(c.answer);
    auto result = run_script_as_administrator(runner, "/tmp/d/s.sh");
    EXPECT_EQ(result.has_value(), c.succeeds) << c.name;
    if (!result) {
      EXPECT_NE(result.error().message.find(c.error_part), std::string::npos) << result.error().message;
    }
    // Compared with the builder for the current platform, so the test holds on each system.
    EXPECT_EQ(runner.argv(), elevated_script_argv("/tmp/d/s.sh")) << c.name;
    // A person may take long over the password prompt.
    EXPECT_GE(runner.options().timeout, std::chrono::hours(1)) << c.name;
  }
}

}  // namespace
}  // namespace bm::platform

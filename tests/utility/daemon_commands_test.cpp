/*
 * Checks what the status, start and stop commands print and which exit code they return. Each case
 * hands a command a fake service manager with a preset answer and string streams in place of the
 * console, so no real service is touched. Success text goes to the output stream, while failures
 * go to the error stream behind "Error: " with exit code 1.
 */
#include "utility/cli/daemon_commands.h"

#include <sstream>

#include <gtest/gtest.h>

namespace bm::utility {
namespace {

// Answers as told and counts what it was asked.
class FakeServiceManager final : public platform::ServiceManager {
 public:
  // Start and stop return the same preset answer, so only the counters tell which of them was
  // called.
  Result<std::string> start_daemon() override { ++starts; return answer; }
  Result<std::string> stop_daemon() override { ++stops; return answer; }
  platform::DaemonStatus get_daemon_status() override { return status; }
  Result<void> remove_job() override { return {}; }

  Result<std::string> answer = std::string("ok");
  platform::DaemonStatus status;
  int starts = 0;
  int stops = 0;
};

// The status command returns 0 whatever the state, even "unknown". It adds a newline after the
// detail without looking at its end, so "systemctl failed\n" is followed by an empty line.
TEST(DaemonCommands, status_prints_the_state_and_a_detail_line_only_when_there_is_one) {
  struct Case {
    platform::DaemonStatus status;
    std::string want;
  };
  const Case cases[] = {
      {{"running", ""}, "Daemon status: running\n"},
      {{"not_installed", "Plist not found: /lib/systemd/system/brindlemoors-end.service"},
       "Daemon status: not_installed\nPlist not found: /lib/systemd/system/brindlemoors-end.service\n"},
      {{"unknown", "systemctl failed\n"}, "Daemon status: unknown\nsystemctl failed\n\n"},
  };
  for (const auto& c : cases) {
    FakeServiceManager manager;
    manager.status = c.status;
    std::ostringstream out;
    EXPECT_EQ(run_status_command(manager, out), 0);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(DaemonCommands, start_and_stop_print_the_outcome_with_exit_codes_0_and_1) {
  struct Case {
    bool start;
    Result<std::string> answer;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {true, std::string("Daemon loaded successfully"), 0, "Daemon loaded successfully\n", ""},
      {false, std::string("Daemon unloaded successfully"), 0, "Daemon unloaded successfully\n", ""},
      {true, fail("Access denied\n"), 1, "", "Error: Access denied\n\n"},
      {false, fail("not loaded"), 1, "", "Error: not loaded\n"},
  };
  for (const auto& c : cases) {
    // A new manager for each case starts its counters at zero, which the checks below rely on.
    FakeServiceManager manager;
    manager.answer = c.answer;
    std::ostringstream out, err;
    int code = c.start ? run_start_command(manager, out, err) : run_stop_command(manager, out, err);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    // Together the two checks fix both counters: for a stop case the sum is 1 and starts is 0, so
    // stops must be 1.
    EXPECT_EQ(manager.starts + manager.stops, 1);
    EXPECT_EQ(manager.starts, c.start ? 1 : 0);
  }
}

}  // namespace
}  // namespace bm::utility

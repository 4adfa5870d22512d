/*
 * Runs real child programs through run_process and checks what comes back. A child that starts and
 * ends gives a result with its exit code and both output streams, even when the code is not zero.
 * A refused or missing program, a time out or a stop gives an error with a message instead.
 * Temporary files tell the tests what a child did and when.
 */
#include "common/process_runner.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace bm {
namespace {

TEST(ProcessRunner, collects_output_exit_code_and_feeds_stdin) {
  auto r = run_process({"/bin/sh", "-c", "read line; echo out:$line; echo err >&2; exit 3"},
                       ProcessOptions{.standard_input = "hello\n"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->standard_output, "out:hello\n");
  EXPECT_EQ(r->standard_error, "err\n");
}

TEST(ProcessRunner, refuses_relative_programs_and_reports_missing_ones) {
  EXPECT_FALSE(run_process({"sh", "-c", "true"}));
  auto missing = run_process({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  // 2 is ENOENT: the failed start reaches the caller as an error, not as a child's exit code.
  EXPECT_NE(missing.error().message.find("os error 2"), std::string::npos);
}

TEST(ProcessRunner, replaces_environment_and_directory) {
  auto r = run_process({"/bin/sh", "-c", "echo \"$FOO\"; pwd"},
                       ProcessOptions{.environment = std::vector<std::string>{"FOO=bar"},
                                      .working_directory = "/tmp"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->standard_output, "bar\n/tmp\n");
}

TEST(ProcessRunner, kills_a_child_that_outlives_its_time_out_and_not_before) {
  const auto timeout = std::chrono::milliseconds(200);
  for (int round = 0; round < 5; ++round) {
    // The clock starts before the child does, so a kill made on time can never measure less than
    // 200 ms.
    auto started = std::chrono::steady_clock::now();
    auto r = run_process({"/bin/sleep", "30"}, ProcessOptions{.timeout = timeout});
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("did not finish"), std::string::npos);
    EXPECT_GE(elapsed, timeout) << "round " << round;
  }
}

// An opener that starts a browser and exits leaves the browser holding its output pipes:
// the answer is the opener's own exit, with what it printed, not the browser's end.
TEST(ProcessRunner, answers_at_the_childs_exit_whatever_it_left_running) {
  test::TempDir temp;
  const std::string probe = std::string(BM_BINARY_DIR) + "/tests/support/descriptor_probe";
  const std::string left = (temp / "left.pid").string();
  // exec turns the shell into the probe, so the child that is waited for is the probe itself.
  auto r = run_process({"/bin/sh", "-c", "echo said; echo warned >&2; exec " + probe + " linger " + left},
                       ProcessOptions{.timeout = std::chrono::seconds(20)});
  // This comes before the assertions because a failed ASSERT_TRUE returns at once and would leave
  // the process running.
  if (std::filesystem::exists(left)) ::kill(std::stoi(test::TempDir::read(left)), SIGKILL);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->standard_output, "said\n");
  EXPECT_EQ(r->standard_error, "warned\n");
}

TEST(ProcessRunner, a_stopped_run_ends_its_child_and_fails) {
  test::TempDir temp;
  const auto started = temp / "started";
  std::stop_source stop;
  // The stop is asked for only once the child has made its file, so it meets a running child.
  std::thread stopper([&] {
    while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto began = std::chrono::steady_clock::now();
  // Without the stop the sleep would last 60 seconds and the time out 120, both past the 30
  // allowed below.
  auto r = run_process({"/bin/sh", "-c", "echo > " + started.string() + "; exec sleep 60"},
                       ProcessOptions{.timeout = std::chrono::seconds(120), .stop = stop.get_token()});
  stopper.join();
  // Killed at the stop, not left to end its minute.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("was stopped: its work was cancelled"), std::string::npos) << r.error().message;

  // Already stopped: nothing is started.
  const auto touched = temp / "touched";
  auto never = run_process({"/bin/sh", "-c", "echo > " + touched.string()}, ProcessOptions{.stop = stop.get_token()});
  ASSERT_FALSE(never);
  EXPECT_FALSE(std::filesystem::exists(touched));
}

}  // namespace
}  // namespace bm

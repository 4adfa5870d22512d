#include "common/process_runner.h"

#include <gtest/gtest.h>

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
    auto started = std::chrono::steady_clock::now();
    auto r = run_process({"/bin/sleep", "30"}, ProcessOptions{.timeout = timeout});
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("did not finish"), std::string::npos);
    EXPECT_GE(elapsed, timeout) << "round " << round;
  }
}

}  // namespace
}  // namespace bm

/*
 * Starts child programs with spawn_process and checks feeding their input, waiting for their end
 * and failures to start.
 */
#include "common/spawned_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bm {
namespace {

TEST(SpawnedProcess, feeds_standard_input_and_reports_how_the_child_ended) {
  test::TempDir temp;
  const std::string out = (temp / "out").string();
  // The output path is passed as $0, so the shell never parses it as script. cat ends only at the
  // end of its input, so the pipe must be closed for the child to reach exit 7.
  auto child = spawn_process({"/bin/sh", "-c", "cat > \"$0\"; exit 7", out},
                             SpawnOptions{ChildInput::pipe, true, temp.path().string()});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->send_input("code with  spaces \n"));
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 7);
  EXPECT_EQ(test::TempDir::read(out), "code with  spaces \n");

  auto killed = spawn_process({"/bin/sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(killed);
  auto status = killed->wait();
  ASSERT_TRUE(status);
  // Death by a signal leaves no exit code, so it is reported as -1 beside the signal number.
  EXPECT_EQ(status->exit_code, -1);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(SpawnedProcess, input_the_child_never_reads_is_no_failure_and_no_signal) {
  auto again = spawn_process({"/bin/true"}, SpawnOptions{ChildInput::pipe, true, std::nullopt});
  ASSERT_TRUE(again);
  // Wait until it is gone so the write surely meets a closed pipe.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(again->pid()), nullptr, WEXITED | WNOWAIT), 0);
  // WNOWAIT above left the child unreaped, so wait() can still collect its status.
  EXPECT_TRUE(again->send_input(std::string(1 << 20, 'x')));
  auto ended = again->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0);
}

TEST(SpawnedProcess, refuses_a_relative_program_and_reports_one_that_cannot_start) {
  EXPECT_FALSE(spawn_process({"sh", "-c", "true"}));
  auto missing = spawn_process({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace bm

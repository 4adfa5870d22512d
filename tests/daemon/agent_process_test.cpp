/*
 * Checks how the agent process is started: the environment it gets, the descriptors it inherits
 * and the text that describes its end.
 */
#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/agent_process.h"
#include "support/temp_dir.h"

namespace bm::daemon {
namespace {

TEST(AgentProcess, environment_keeps_only_locale_time_zone_and_ca_settings) {
  const char* daemon_environment[] = {"PATH=/home/user/bin:/usr/bin", "LD_PRELOAD=/tmp/evil.so", "TZ=UTC",
                                      "SSL_CERT_FILE=/etc/ca.pem",   "HOME=/root",               "LANGUAGE=x",
                                      "LANG=C.UTF-8",                nullptr};
  // PATH and HOME are set afresh, HOME from the second argument, and come first; the kept
  // variables follow in the daemon's order.
  EXPECT_EQ(agent_environment(daemon_environment, "/var/lib/brindlemoors-end"),
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/lib/brindlemoors-end",
                                      "TZ=UTC", "SSL_CERT_FILE=/etc/ca.pem", "LANG=C.UTF-8"}));
}

TEST(AgentProcess, exit_status_text) {
  // In a wait status the exit code sits in the second byte and a killing signal in the low bits,
  // so 3 << 8 is exit code 3.
  EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9");
}

// The agent gets its output descriptor as standard output and error, and nothing else
// the daemon holds.
TEST(AgentProcess, inherits_only_its_standard_streams) {
  bm::test::TempDir temp;
  // Opened without O_CLOEXEC, so a plain exec would pass it on to the agent.
  int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 0);
  AgentLaunch launch;
  launch.executable = std::string(BM_BINARY_DIR) + "/tests/support/descriptor_probe";
  launch.working_directory = temp.path();
  // The probe is started without arguments: it lists its descriptors on standard error.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  auto agent = AgentProcess::spawn(launch, pipe_fds[1]);
  ::close(pipe_fds[1]);
  ::close(held);
  ASSERT_TRUE(agent) << agent.error().message;
  std::string said;
  char buffer[256];
  // The loop ends when the last write end closes, which is why the test closed its own copy after
  // the spawn.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  EXPECT_EQ(said, "0 1 2\n");
  siginfo_t ended{};
  // Waits for the end without reaping, so that try_wait finds a status to collect.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(agent->pid()), &ended, WEXITED | WNOWAIT), 0);
  auto status = agent->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(exit_status_text(**status), "exit status: 3");
}

}  // namespace
}  // namespace bm::daemon

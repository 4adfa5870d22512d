/*
 * Runs the supervisor against a fake agent process and judges it by its log lines, its result and
 * what it leaves behind. A mode file sets how the agent behaves; supervise(), used by all but the
 * SIGKILL test, then drives run() on the test's io_context until it returns or the test stops it,
 * and calls shutdown() afterwards. The restart tests use a clock that jumps by each sleep asked
 * for and act from its on_sleep hook, so minutes pass without waiting, while the hook holds the
 * supervisor back until the real child has ended. The signal and status socket tests run in real
 * time.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/support/private_tmp.h"
#include "common/stop_signal.h"
#include "daemon/restart_backoff.h"
#include "daemon/supervisor.h"
#include "daemon/support/daemon_rig.h"
#include "support/temp_dir.h"

namespace bm::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using bm::test::TempDir;

constexpr std::string_view kSocket = "/tmp/brindlemoors-end.sock";
const std::string kTarget = "brindlemoors_end_daemon::supervisor: ";

// Fails on each call, so the supervisor's wait for a healthy agent runs to its timeout.
Result<void> never_healthy(std::string_view) { return fail("refused"); }

// Connecting is the whole check: no byte is sent, and whoever listens on the path counts as
// healthy.
Result<void> socket_accepts(std::string_view path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed first because the string_view copied into sun_path brings no terminator of its own.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
  if (rc != 0) return fail("refused");
  return {};
}

SupervisorSettings settings_for(const test::AgentHome& home) {
  SupervisorSettings settings;
  settings.config = home.config();
  settings.status_socket_path = std::string(kSocket);
  settings.resolver_directory = home.path() / "resolver";
  // Kept short because the SIGKILL test waits this limit out in real time.
  settings.stop_limit = 300ms;
  return settings;
}

// Blocks until the running agent has ended, leaving it for the supervisor to reap.
void wait_until_child_ends(const Supervisor& supervisor) {
  // Without a child the call returns at once. WNOWAIT matters below: a plain wait would consume
  // the exit status, and the supervisor could no longer report "exit status: 3".
  if (auto pid = supervisor.child_pid()) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT);
  }
}

// Runs supervision until stop is stopped, then shuts down; what run() returned, if it did.
std::optional<Result<void>> supervise(asio::io_context& io, Supervisor& supervisor, const StopSignal& stop) {
  std::optional<Result<void>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The first to finish cancels the other. Index 0 is run(), index 1 the stop, so outcome
        // stays empty when the test itself ended supervision.
        auto first = co_await (supervisor.run() || stop.wait());
        if (first.index() == 0) outcome = std::get<0>(first);
        // Reached on both paths, so a supervisor whose start checks failed is shut down as well.
        co_await supervisor.shutdown();
      },
      asio::detached);
  // Returns once the coroutine is through, so the locals it captured by reference outlive it.
  io.run();
  return outcome;
}

// The delays the supervisor announced before each restart.
std::vector<std::chrono::seconds> restart_delays(const test::CapturedDaemonLog& log) {
  // What follows the prefix is a number and more text; stoi stops at the first non-digit, so
  // "16s..." gives 16.
  const std::string prefix = "INFO " + kTarget + "Restarting end binary in ";
  std::vector<std::chrono::seconds> out;
  for (const auto& line : log.events())
    if (line.starts_with(prefix)) out.emplace_back(std::stoi(line.substr(prefix.size())));
  return out;
}

// An agent that exits with code 3 at once, supervised on a clock the test moves, with a
// status socket that never answers.
struct ExitingAgentRig : ::testing::Test {
  ExitingAgentRig() { home.mode("exit 3"); }
  test::AgentHome home;
  test::CapturedDaemonLog log;
  test::FakeClock clock;
  asio::io_context io;
  StopSignal stop{io.get_executor()};
  // Declared last, so it is built after the clock, io and log and destroyed before them.
  Supervisor supervisor{settings_for(home), clock, never_healthy, io.get_executor()};
};

TEST_F(ExitingAgentRig, restarts_an_agent_that_keeps_exiting_after_1_2_4_8_16_16_seconds) {
  // The agent is a real process while the clock is not, so each monitor poll waits for the exit
  // instead of racing it. A delay is logged before its sleep begins, so the sixth is already
  // counted during its own sleep and the stop cuts that sleep short.
  clock.on_sleep = [&](auto duration) {
    if (duration == kMonitorPoll) wait_until_child_ends(supervisor);
    if (restart_delays(log).size() == 6) stop.stop();
  };
  // Empty means run() was still going when the stop came: repeated exits do not end supervision.
  EXPECT_FALSE(supervise(io, supervisor, stop));

  // The delay doubles from 1s and stays at 16s once there, which takes a sixth restart to show.
  EXPECT_EQ(restart_delays(log), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 16s}));
  // The 30s pass on the fake clock alone. A health timeout is only a warning, and the exit is
  // still noticed afterwards.
  EXPECT_TRUE(log.has("WARN " + kTarget + "Health check warning: Timeout waiting for IPC socket "
                      "/tmp/brindlemoors-end.sock after 30s"))
      << log.text();
  EXPECT_TRUE(log.has("WARN " + kTarget + "End binary exited with status: exit status: 3"));
  EXPECT_TRUE(log.has("INFO " + kTarget + "Restarting end binary in 16s..."));
  EXPECT_TRUE(log.has("INFO " + kTarget + "End binary stopped"));
  EXPECT_EQ(supervisor.child_pid(), std::nullopt);
}

TEST_F(ExitingAgentRig, forgets_the_restart_count_after_300_seconds_of_running) {
  int polls_while_holding = 0;
  // The hook acts as a script: the number of delays logged so far tells which agent is running.
  clock.on_sleep = [&](auto duration) {
    const auto delays = restart_delays(log).size();
    // Written during the 4s sleep, so the mode is in place before the next agent is spawned.
    if (duration == 4s && delays == 3) home.mode("hold");  // the third restart stays up
    if (duration == kMonitorPoll && delays == 3) {
      if (++polls_while_holding == 1) {
        // One second past the limit. The supervisor gets to see the new time before the next poll,
        // where the count is checked.
        clock.advance(301s);
      } else if (polls_while_holding == 2) {
        EXPECT_EQ(supervisor.restart_count(), 0u);
        // The mode goes back before the kill, so the agent started after it exits by itself again.
        home.mode("exit 3");
        ::kill(*supervisor.child_pid(), SIGKILL);
        wait_until_child_ends(supervisor);
      }
      // Leaves before the general wait below, which would block for good on an agent that holds.
      return;
    }
    if (duration == kMonitorPoll) wait_until_child_ends(supervisor);
    if (delays == 4) stop.stop();
  };
  supervise(io, supervisor, stop);
  // The fourth delay is 1s and not 8s because the count had returned to zero.
  EXPECT_EQ(restart_delays(log), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 1s}));
  EXPECT_TRUE(log.has("WARN " + kTarget + "End binary exited with status: signal: 9"));
}

TEST(Supervisor, start_checks_end_supervision_with_an_error) {
  struct Case {
    const char* name;
    std::function<void(const test::AgentHome&)> breakage;
    std::function<std::string(const test::AgentHome&)> want;
  };
  const Case cases[] = {
      {"agent missing", [](const auto& home) { fs::remove(home.bin() / "brindlemoors-end"); },
       [](const auto& home) { return "End binary not found: " + (home.bin() / "brindlemoors-end").string(); }},
      {"not registered", [](const auto& home) { fs::remove(home.home() / "registration.json"); },
       [](const auto& home) {
         return "registration.json not found at " + (home.home() / "registration.json").string() +
                ". Please register first using the utility.";
       }},
      {"agent cannot start", [](const auto& home) { fs::permissions(home.bin() / "brindlemoors-end", fs::perms(0644)); },
       [](const auto& home) {
         // Mode 0644 has no execute bit, which makes exec fail with EACCES, number 13, even for
         // root.
         return "Failed to spawn end binary: Permission denied (os error 13) (" +
                (home.bin() / "brindlemoors-end").string() + ")";
       }},
  };
  // Each case has its own home, so one breakage cannot reach the next.
  for (const auto& c : cases) {
    test::AgentHome home;
    c.breakage(home);
    test::CapturedDaemonLog log;
    test::FakeClock clock;
    asio::io_context io;
    StopSignal stop(io.get_executor());
    Supervisor supervisor(settings_for(home), clock, never_healthy, io.get_executor());
    auto outcome = supervise(io, supervisor, stop);
    // The stop is not used here, so a result can only come from run() returning by itself.
    ASSERT_TRUE(outcome) << c.name;
    ASSERT_FALSE(*outcome) << c.name;
    EXPECT_EQ(outcome->error().message, c.want(home)) << c.name;
    EXPECT_FALSE(fs::exists(home.path() / "resolver" / "alpha.test")) << c.name;
  }
}

TEST(Supervisor, sigkill_follows_when_the_agent_ignores_sigterm) {
  test::AgentHome home;
  home.mode("ignore-term");
  test::CapturedDaemonLog log;
  SteadyClock clock;
  asio::io_context io;
  Supervisor supervisor(settings_for(home), clock, never_healthy, io.get_executor());
  // Spawned directly, without run(), so shutdown() is the only part of the supervisor at work.
  ASSERT_TRUE(supervisor.spawn_end());
  // Taken now because the supervisor no longer holds a pid after shutdown.
  const pid_t pid = *supervisor.child_pid();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        // Signals go out only once the agent says it ignores SIGTERM.
        while (TempDir::read(home.home() / "logs" / "end.log").find("started") == std::string::npos) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_await supervisor.shutdown();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(log.has("INFO " + kTarget + "Sending SIGTERM to end binary (PID: Some(" + std::to_string(pid) + "))"));
  EXPECT_TRUE(log.has("WARN " + kTarget + "End binary did not exit in time, sending SIGKILL")) << log.text();
  // Signal 0 only asks whether the process exists. ESRCH also proves it was reaped, since a zombie
  // would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Supervisor, health_through_the_status_socket_and_shutdown_removing_resolver_files) {
  BM_REQUIRE_ROOT();
  // The test's /tmp is replaced by an empty one: the home lies in the build tree.
  test::AgentHome home(BM_BINARY_DIR);
  home.mode("serve");
  auto result = bm::agent::run_with_private_tmp([&] {
    test::CapturedDaemonLog log;
    SteadyClock clock;
    asio::io_context io;
    StopSignal stop(io.get_executor());
    std::unique_ptr<Supervisor> supervisor;
    // The first accepted connection stops supervision from inside the probe, so the test lasts
    // only as long as the agent needs to start serving.
    auto probe = [&](std::string_view path) {
      auto accepted = socket_accepts(path);
      if (accepted) stop.stop();
      return accepted;
    };
    supervisor = std::make_unique<Supervisor>(settings_for(home), clock, probe, io.get_executor());
    supervise(io, *supervisor, stop);
    // Handed out as text because the capturing object ends with this lambda.
    return log.text();
  });
  ASSERT_TRUE(result) << result.error().message;
  const std::string& text = *result;
  // Matched as parts of the whole log, since lines begin with a time and the PID differs from run
  // to run.
  for (const std::string wanted : {
           " INFO brindlemoors_end_daemon::supervisor: Spawned end binary (PID: Some(",
           " INFO brindlemoors_end_daemon::supervisor: Installed DNS resolver: alpha.test -> 172.21.255.254\n",
           " INFO brindlemoors_end_daemon::supervisor: Waiting for end binary to become healthy...\n",
           " INFO brindlemoors_end_daemon::supervisor: End binary is healthy\n",
           " INFO brindlemoors_end_daemon::supervisor: Initiating graceful shutdown...\n",
           " INFO brindlemoors_end_daemon::supervisor: End binary exited: signal: 15\n",
           " INFO brindlemoors_end_daemon::supervisor: Removed DNS resolver: beta.test\n",
           " INFO brindlemoors_end_daemon::supervisor: End binary stopped\n",
       }) {
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
  }
  // Covers both configured domains, though the log check above names just one for installing and
  // the other for removing.
  EXPECT_TRUE(fs::is_empty(home.path() / "resolver"));
}

}  // namespace
}  // namespace bm::daemon

/*
 * Runs the built daemon as a child process and judges it by its exit code, its captured output and
 * its log files. InstalledDaemon lays out a private home with the fake agent, a copy of the daemon
 * and a configuration; a test changes that layout first, then starts the daemon on it and waits
 * for the exit before reading the daemon's log. Errors in the arguments or the configuration
 * appear in the captured output, while those of supervision are looked for in the log.
 */
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "daemon/support/daemon_rig.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace bm::daemon {
namespace {

namespace fs = std::filesystem;
using bm::test::ChildProcess;
using bm::test::TempDir;

// The real daemon program installed beside the fake agent, with a configuration for the
// fake agent's home.
struct InstalledDaemon {
  // Has to stay the first member: the paths below are initialised from it, in order of
  // declaration.
  test::AgentHome agent;
  fs::path daemon = agent.bin() / "brindlemoors-end-daemon";
  fs::path config = agent.home() / "brindlemoors-end.yaml";
  fs::path output = agent.path() / "daemon.out";

  InstalledDaemon() {
    fs::copy_file(BM_DAEMON_BINARY, daemon);
    // The unnamed stream is closed at the end of this statement, so the whole text is in the file
    // before a daemon can read it.
    std::ofstream(config) << "Directory:\n  HomeDirectory: " + agent.home().string() + "\n";
    ::chmod(config.c_str(), 0644);
  }
  // Both files: the first start rotates the log it has just begun.
  std::string daemon_log() const {
    // The rotated copy is read first, so the joined text keeps the order in which it was written.
    const fs::path logs = agent.home() / "logs";
    return TempDir::read(logs / "daemon.log.1") + TempDir::read(logs / "daemon.log");
  }
  // Until the log (daemon.log or end.log) holds text, for at most a minute.
  bool wait_for_log(const std::string& log, const std::string& text) const {
    // A steady clock keeps the limit at one minute even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (TempDir::read(agent.home() / "logs" / log).find(text) == std::string::npos) {
      // Looked at only after a read without a match, so a text that is already there succeeds
      // whatever the time.
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST(DaemonProgram, usage_and_configuration_errors_exit_with_1) {
  InstalledDaemon installed;
  struct Case {
    std::vector<std::string> arguments;
    std::string want_output;
  };
  const std::string usage = "Usage: brindlemoors-end-daemon --config <path/to/brindlemoors-end.yaml>\n";
  const fs::path link = installed.agent.path() / "link.yaml";
  fs::create_symlink(installed.config, link);
  // Where a directory is given as the configuration, only the fixed prefix is demanded and the
  // system's reason is left open.
  const Case cases[] = {
      {{}, usage},
      {{"--config"}, usage},
      {{"--config", (installed.agent.path() / "missing.yaml").string()},
       "Failed to load config: No such file or directory (os error 2)\n"},
      {{"--config", installed.agent.home().string()}, "Failed to load config: "},
      {{"--config", link.string()},
       "Failed to load config: " + link.string() + " is a symbolic link; a symbolic link is refused there\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{installed.daemon.string()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // All runs share one output path, and the check below holds only if the text of the current
    // run stands at its start.
    ChildProcess daemon(argv, installed.output.string());
    EXPECT_EQ(daemon.wait_for_exit(30000), 1);
    // A prefix comparison, because not every case spells out the whole message.
    EXPECT_TRUE(TempDir::read(installed.output).starts_with(c.want_output)) << TempDir::read(installed.output);
  }
  // No case got as far as a loaded configuration, and it is loading that creates the logs
  // directory.
  EXPECT_FALSE(fs::exists(installed.agent.home() / "logs"));
}

TEST(DaemonProgram, supervision_error_is_logged_and_exits_with_1) {
  InstalledDaemon installed;
  // The configuration itself stays valid, so the daemon gets past loading and fails only in
  // supervision, when its log is already open.
  fs::remove(installed.agent.home() / "registration.json");
  ChildProcess daemon({installed.daemon.string(), "--config", installed.config.string()}, installed.output.string());
  EXPECT_EQ(daemon.wait_for_exit(30000), 1);
  const std::string log = installed.daemon_log();
  const std::string missing = "registration.json not found at " +
                              (installed.agent.home() / "registration.json").string() +
                              ". Please register first using the utility.";
  EXPECT_NE(log.find(" INFO brindlemoors_end_daemon: brindlemoors-end-daemon starting (config: " +
                     installed.config.string() + ")\n"),
            std::string::npos)
      << log;
  // The same error is expected twice: once from the supervisor where it arises, and once from the
  // main target with "Supervisor error: " in front, as the reason for the exit code.
  EXPECT_NE(log.find("ERROR brindlemoors_end_daemon::supervisor: " + missing + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR brindlemoors_end_daemon: Supervisor error: " + missing + "\n"), std::string::npos);
  // This closing line belongs to the failure path too, not just to an orderly stop.
  EXPECT_NE(log.find(" INFO brindlemoors_end_daemon::supervisor: End binary stopped\n"), std::string::npos);
}

TEST(DaemonProgram, a_symlink_at_the_agents_log_is_refused_by_name) {
  InstalledDaemon installed;
  const fs::path logs = installed.agent.home() / "logs";
  // Made ahead of the daemon, so that the link is already in place when the daemon first opens
  // end.log.
  fs::create_directories(logs);
  const fs::path victim = installed.agent.path() / "victim";
  std::ofstream(victim) << "keep\n";
  fs::create_symlink(victim, logs / "end.log");
  ChildProcess daemon({installed.daemon.string(), "--config", installed.config.string()}, installed.output.string());
  EXPECT_EQ(daemon.wait_for_exit(30000), 1);
  const std::string log = installed.daemon_log();
  EXPECT_NE(log.find("ERROR brindlemoors_end_daemon: Supervisor error: " + (logs / "end.log").string() +
                     " is a symbolic link; a symbolic link is refused there\n"),
            std::string::npos)
      << log;
  // The exit code alone would not show whether something was written through the link before the
  // refusal.
  EXPECT_EQ(TempDir::read(victim), "keep\n");
}

TEST(DaemonProgram, sigterm_stops_the_agent_and_exits_with_0) {
  InstalledDaemon installed;
  // The fake agent does not act on the word hold, so it neither exits nor listens on the status
  // socket and simply runs until a signal arrives.
  installed.agent.mode("hold");
  ChildProcess daemon({installed.daemon.string(), "--config", installed.config.string()}, installed.output.string());
  // The agent prints this line once it is set up. A SIGTERM sent to the daemon earlier could find
  // no agent running, and the "End binary exited" line wanted below would be missing.
  ASSERT_TRUE(installed.wait_for_log("end.log", "fake agent ")) << installed.daemon_log();
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(30000), 0);
  const std::string log = installed.daemon_log();
  // Signal 15 is SIGTERM: the fake agent installs no handler for it in this mode, so it dies by
  // the signal instead of returning a code, and the daemon reports that while itself exiting with
  // 0.
  for (const std::string wanted : {
           " INFO brindlemoors_end_daemon: Per-domain DNS resolver files are not used on this system; none are installed\n",
           " INFO brindlemoors_end_daemon: The package manager stops the daemon when it removes the product; the app "
           "removal watch is off\n",
           " INFO brindlemoors_end_daemon::signal: Received SIGTERM\n",
           " INFO brindlemoors_end_daemon: Shutdown signal received\n",
           " INFO brindlemoors_end_daemon::supervisor: End binary exited: signal: 15\n",
           " INFO brindlemoors_end_daemon::supervisor: End binary stopped\n",
           " INFO brindlemoors_end_daemon: brindlemoors-end-daemon stopped\n",
       }) {
    EXPECT_NE(log.find(wanted), std::string::npos) << wanted << "\n" << log;
  }
  EXPECT_EQ(log.find("Watching for app removal"), std::string::npos) << log;
  // The owner may write, the group may read and others get nothing; the comparison is exact, so an
  // extra bit fails it as well.
  EXPECT_EQ(fs::status(installed.agent.home() / "logs" / "daemon.log").permissions(), fs::perms(0640));
}

}  // namespace
}  // namespace bm::daemon

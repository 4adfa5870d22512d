/*
 * Checks the launchd and systemd service managers without touching a real service. Each manager
 * gets a job file in a temporary directory and a recording runner that answers with prepared
 * output. The tests then compare the commands it ran with the result it made of the answer. Both
 * managers take the name of the job from the file's name, so the file names used here matter while
 * their contents do not.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace bm::platform {
namespace {

using Argv = std::vector<std::string>;

// The signal keeps its default, so the result stands for a process that ended by itself.
ProcessOutput exited(int code, std::string out = "", std::string err = "") {
  ProcessOutput output;
  output.exit_code = code;
  output.standard_output = std::move(out);
  output.standard_error = std::move(err);
  return output;
}

// The directory is declared first because the job file's initialiser writes into it. Members are
// built in this order, so swapping them would use the directory before it exists.
struct Fixture {
  test::TempDir dir;
  std::filesystem::path job_file = dir.write("com.vantorel.brindlemoors.end.plist", "<plist/>");
};

TEST(LaunchdServiceManager, start_and_stop_load_and_unload_the_job_file) {
  Fixture f;
  // The command prints text on both streams to show that the success message is the manager's own
  // and not the command's output.
  test::RecordingRunner runner(exited(0, "ignored", "ignored"));
  auto manager = make_launchd_service_manager(f.job_file, runner);
  EXPECT_EQ(manager->start_daemon().value(), "Daemon loaded successfully");
  EXPECT_EQ(runner.argv(), (Argv{"/bin/launchctl", "load", f.job_file.string()}));
  EXPECT_EQ(manager->stop_daemon().value(), "Daemon unloaded successfully");
  EXPECT_EQ(runner.argv(), (Argv{"/bin/launchctl", "unload", f.job_file.string()}));
}

TEST(LaunchdServiceManager, failures_carry_the_commands_own_error_text) {
  Fixture f;
  // The error text is passed on unchanged, including its line feed.
  test::RecordingRunner refused(exited(1, "", "Load failed: 5: Input/output error\n"));
  EXPECT_EQ(make_launchd_service_manager(f.job_file, refused)->start_daemon().error().message,
            "Load failed: 5: Input/output error\n");
  test::RecordingRunner missing(fail("failed to start /bin/launchctl: No such file or directory (os error 2)"));
  auto manager = make_launchd_service_manager(f.job_file, missing);
  EXPECT_EQ(manager->stop_daemon().error().message,
            "Failed to run launchctl: failed to start /bin/launchctl: No such file or directory (os error 2)");
  // A status query has no error result: when the command cannot start, the state becomes unknown
  // and the reason goes into the detail.
  DaemonStatus status = manager->get_daemon_status();
  EXPECT_EQ(status.state, "unknown");
  EXPECT_TRUE(status.detail.starts_with("Failed to run launchctl: "));
}

TEST(LaunchdServiceManager, status_reads_the_listing) {
  struct Case {
    const char* name;
    std::string listing;
    std::string state;
    std::string detail;
  };
  // The label is looked for as part of a line, so the longer helper label also counts. Being
  // listed is enough for running, even with a dash in the PID column. The detail is the matching
  // line without its line ending, so the carriage return in the first case is gone.
  const Case cases[] = {
      {"loaded", "PID\tStatus\tLabel\n412\t0\tcom.vantorel.brindlemoors.end\r\n", "running",
       "412\t0\tcom.vantorel.brindlemoors.end"},
      {"longer label counts", "-\t0\tcom.vantorel.brindlemoors.end.helper\n", "running",
       "-\t0\tcom.vantorel.brindlemoors.end.helper"},
      {"not loaded", "PID\tStatus\tLabel\n1\t0\tcom.other\n", "stopped", "Daemon is not loaded"},
      {"empty", "", "stopped", "Daemon is not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    test::RecordingRunner runner(exited(0, c.listing));
    DaemonStatus status = make_launchd_service_manager(f.job_file, runner)->get_daemon_status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(runner.argv(), (Argv{"/bin/launchctl", "list"}));
  }
}

TEST(LaunchdServiceManager, missing_job_file_is_not_installed_without_running_anything) {
  test::TempDir dir;
  test::RecordingRunner runner(exited(0));
  DaemonStatus status = make_launchd_service_manager(dir / "absent.plist", runner)->get_daemon_status();
  EXPECT_EQ(status.state, "not_installed");
  EXPECT_EQ(status.detail, "Plist not found: " + (dir / "absent.plist").string());
  // The file is looked for first, so a missing one gives the answer before launchctl is needed.
  EXPECT_TRUE(runner.calls().empty());
}

TEST(ServiceManagers, remove_job_deletes_the_job_file_before_stopping_the_job) {
  struct Case {
    const char* name;
    // Both factory functions share this signature, so one loop can run the same check on either
    // manager.
    std::unique_ptr<ServiceManager> (*make)(std::filesystem::path, CommandRunner&);
    std::vector<Argv> calls;
  };
  // launchd is given the label, which is the file name without .plist, while systemd is given the
  // whole file name. systemd must reload first to notice that the unit file is gone, and
  // --no-block lets the stop command return without waiting for the job to end.
  const Case cases[] = {
      {"launchd", make_launchd_service_manager, {{"/bin/launchctl", "remove", "com.vantorel.brindlemoors.end"}}},
      {"systemd", make_systemd_service_manager,
       {{"/usr/bin/systemctl", "daemon-reload"},
        {"/usr/bin/systemctl", "--no-block", "stop", "com.vantorel.brindlemoors.end.plist"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    test::RecordingRunner runner(exited(0));
    // The check runs inside each recorded command, which proves the order: the file must already
    // be gone when the first one starts.
    runner.on_run = [&](const Argv&) { EXPECT_FALSE(std::filesystem::exists(f.job_file)); };
    EXPECT_TRUE(c.make(f.job_file, runner)->remove_job().has_value());
    EXPECT_EQ(runner.calls(), c.calls);
  }
}

TEST(SystemdServiceManager, controls_the_unit_named_by_the_job_file) {
  test::TempDir dir;
  auto unit = dir.write("brindlemoors-end.service", "[Unit]\n");
  test::RecordingRunner runner(exited(0));
  auto manager = make_systemd_service_manager(unit, runner);
  EXPECT_EQ(manager->start_daemon().value(), "Daemon loaded successfully");
  EXPECT_EQ(runner.argv(), (Argv{"/usr/bin/systemctl", "start", "brindlemoors-end.service"}));
  EXPECT_EQ(manager->stop_daemon().value(), "Daemon unloaded successfully");
  EXPECT_EQ(runner.argv(), (Argv{"/usr/bin/systemctl", "stop", "brindlemoors-end.service"}));
}

TEST(SystemdServiceManager, status_is_running_only_while_the_process_runs) {
  struct Case {
    std::string shown;
    std::string state;
    std::string detail;
  };
  // Running needs an active or reloading state together with a main process. Active with MainPID=0
  // is stopped because nothing runs any more, and deactivating with MainPID=77 is stopped because
  // the process is on its way out. Inactive, failed or empty output gives the short text, while
  // the other stopped states show the properties joined by spaces.
  const Case cases[] = {
      {"ActiveState=active\nSubState=running\nMainPID=77\n", "running",
       "ActiveState=active SubState=running MainPID=77"},
      {"ActiveState=reloading\nSubState=reload\nMainPID=77\n", "running",
       "ActiveState=reloading SubState=reload MainPID=77"},
      // Between the runs of a daemon that keeps exiting.
      {"ActiveState=activating\nSubState=auto-restart\nMainPID=0\n", "stopped",
       "Daemon is not running: ActiveState=activating SubState=auto-restart MainPID=0"},
      {"ActiveState=active\nSubState=exited\nMainPID=0\n", "stopped",
       "Daemon is not running: ActiveState=active SubState=exited MainPID=0"},
      {"ActiveState=deactivating\nSubState=stop-sigterm\nMainPID=77\n", "stopped",
       "Daemon is not running: ActiveState=deactivating SubState=stop-sigterm MainPID=77"},
      {"ActiveState=inactive\nSubState=dead\nMainPID=0\n", "stopped", "Daemon is not loaded"},
      {"ActiveState=failed\nSubState=failed\nMainPID=0\n", "stopped", "Daemon is not loaded"},
      {"", "stopped", "Daemon is not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    test::TempDir dir;
    auto unit = dir.write("brindlemoors-end.service", "[Unit]\n");
    test::RecordingRunner runner(exited(0, c.shown));
    DaemonStatus status = make_systemd_service_manager(unit, runner)->get_daemon_status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.detail, c.detail);
  }
}

}  // namespace
}  // namespace bm::platform

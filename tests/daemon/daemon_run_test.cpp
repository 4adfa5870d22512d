/*
 * Runs run_daemon inside the test process and checks that whichever activity ends first settles
 * the exit code, the log and the fate of the service job. Each case builds an agent home, a fake
 * application bundle and a service manager on a recording runner, then drives everything on one
 * io_context. The sleep hook of the fake clock brings about the signal or the removal, and only
 * once the supervisor has a child; the supervision error is prepared before the start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/stop_signal.h"
#include "daemon/app_removal_watch.h"
#include "daemon/daemon_run.h"
#include "daemon/support/daemon_rig.h"
#include "platform/service_manager.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace bm::daemon {
namespace {

namespace fs = std::filesystem;
using bm::test::TempDir;

enum class Ending { SupervisionError, Signal, AppRemoved };

TEST(DaemonRun, the_first_activity_to_finish_decides_the_exit) {
  struct Case {
    Ending ending;
    int want_code;
    std::string want_line;
    // True where the job file must be gone and the runner must have been called. A signal or a
    // supervision error has to leave the job in place.
    bool job_removed;
  };
  const Case cases[] = {
      {Ending::SupervisionError, 1, "ERROR brindlemoors_end_daemon: Supervisor error: registration.json not found at ",
       false},
      {Ending::Signal, 0, "INFO brindlemoors_end_daemon: Shutdown signal received", false},
      {Ending::AppRemoved, 0, "INFO brindlemoors_end_daemon: Application bundle removed, shutting down", true},
  };
  for (const auto& c : cases) {
    test::AgentHome home;
    home.mode("hold");
    // Without this file supervision fails by itself, so the sleep hook below has nothing to do in
    // this case.
    if (c.ending == Ending::SupervisionError) fs::remove(home.home() / "registration.json");
    // A fake application: the daemon's program inside a bundle, and its job file.
    TempDir apps;
    const fs::path bundle = apps / "BrindleMoors End.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    const fs::path executable = apps.write("BrindleMoors End.app/Contents/MacOS/brindlemoors-end-daemon", "program");
    const fs::path job_file = apps.write("job", "job");
    bm::test::RecordingRunner runner(ProcessOutput{});
    auto service_manager = platform::make_service_manager(job_file, runner);

    test::CapturedDaemonLog log;
    test::FakeClock clock;
    asio::io_context io;
    StopSignal signal(io.get_executor());
    SupervisorSettings settings;
    settings.config = home.config();
    settings.status_socket_path = (home.path() / "no.sock").string();
    settings.resolver_directory = home.path() / "resolver";
    Supervisor supervisor(settings, clock, [](std::string_view) { return Result<void>(fail("refused")); },
                          io.get_executor());
    // Called when the daemon sleeps on the fake clock. Until there is a child it does nothing, so
    // the ending always meets a running agent that has to be stopped.
    clock.on_sleep = [&](auto) {
      if (!supervisor.child_pid()) return;
      if (c.ending == Ending::Signal) signal.stop();
      // Takes the executable given to the removal watch away together with its bundle.
      if (c.ending == Ending::AppRemoved) fs::remove_all(bundle);
    };
    DaemonActivities activities{supervisor, clock,
                                AppRemovalWatch{removal_watch_path(executable.parent_path()), executable},
                                *service_manager, [&]() -> asio::awaitable<void> { co_await signal.wait(); }};
    // No case wants -1, so a run_daemon that never returned a code shows up as a mismatch.
    int code = -1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { code = co_await run_daemon(std::move(activities)); },
                   asio::detached);
    // Returns once no work is left, so the activities that did not finish first must be wound down
    // too; one still waiting would hold the test here.
    io.run();

    EXPECT_EQ(code, c.want_code);
    bool found = false;
    for (const auto& line : log.events()) found |= line.starts_with(c.want_line);
    EXPECT_TRUE(found) << c.want_line << "\n" << log.text();
    EXPECT_TRUE(log.has("INFO brindlemoors_end_daemon::supervisor: End binary stopped"));
    // The final line marks an orderly end: it must appear with code 0 and must be absent with code
    // 1.
    EXPECT_EQ(log.has("INFO brindlemoors_end_daemon: brindlemoors-end-daemon stopped"), c.want_code == 0);
    EXPECT_EQ(fs::exists(job_file), !c.job_removed);
    EXPECT_EQ(runner.argv().empty(), !c.job_removed);
    // Both outcomes are fine: the directory was never made, or each file put there was removed on
    // the way out.
    EXPECT_TRUE(!fs::exists(home.path() / "resolver") || fs::is_empty(home.path() / "resolver"));
  }
}

}  // namespace
}  // namespace bm::daemon

/*
 * Checks which path is watched for removal of the app and when the watch decides that it is gone.
 * A scripted probe answers each poll, and a fake clock stands in for the waits between polls.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "daemon/app_removal_watch.h"
#include "daemon/support/daemon_rig.h"

namespace bm::daemon {
namespace {

namespace fs = std::filesystem;

TEST(AppRemovalWatch, watches_the_bundle_or_the_grandparent_of_the_executable_directory) {
  struct Case {
    fs::path exe_directory;
    fs::path want;
  };
  // The answer is two levels up: /usr/local/bin gives /usr. /bin has too few levels, so the
  // directory itself is watched.
  const Case cases[] = {
      {"/Applications/BrindleMoors End.app/Contents/MacOS", "/Applications/BrindleMoors End.app"},
      {"/usr/local/bin", "/usr"},
      {"/opt/bin", "/"},
      {"/bin", "/bin"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(removal_watch_path(c.exe_directory), c.want) << c.exe_directory;
}

TEST(AppRemovalWatch, needs_two_polls_without_the_bundle_and_the_executable_gone) {
  struct Case {
    const char* name;
    std::vector<int> bundle;      // the probe's answer for the bundle, poll after poll
    int executable;               // the probe's answer for the executable
    std::size_t want_polls;       // polls until the watch completes; 0: it never does
  };
  // In the ENOTDIR case 0 means present, ENOTDIR is the first miss and ENOENT the second in a row,
  // and the executable is gone too, so the watch completes at poll 3.
  const Case cases[] = {
      {"gone twice", {ENOENT, ENOENT}, ENOENT, 2},
      {"ENOTDIR counts as gone", {0, ENOTDIR, ENOENT}, ENOTDIR, 3},
      {"a passing EACCES resets the count", {ENOENT, EACCES, ENOENT, EACCES, ENOENT}, ENOENT, 0},
      {"a single miss is not enough", {ENOENT, 0, ENOENT, 0}, ENOENT, 0},
      {"the executable is still there", {ENOENT, ENOENT, ENOENT}, 0, 0},
      {"the executable cannot be read", {ENOENT, ENOENT, ENOENT}, EACCES, 0},
  };
  for (const auto& c : cases) {
    std::size_t polls = 0;
    bool finished = false;
    AppRemovalWatch watch{"/Applications/X.app", "/Applications/X.app/Contents/MacOS/daemon",
                          [&](const fs::path& path) {
                            // Only bundle probes advance the script, so the counter holds the
                            // number of polls and not of probe calls.
                            if (path.filename() == "daemon") return c.executable;
                            return c.bundle[polls++];
                          }};
    test::FakeClock clock;
    test::CapturedDaemonLog log;
    asio::io_context io;
    clock.on_sleep = [&](auto) {
      // Stops the loop once the script is used up; otherwise a watch that never completes would
      // read past its end.
      if (polls == c.bundle.size()) io.stop();
    };
    asio::co_spawn(io, watch_app_removed(watch, clock), [&](std::exception_ptr) { finished = true; });
    io.run();
    EXPECT_EQ(finished ? polls : 0, c.want_polls) << c.name;
    EXPECT_TRUE(log.has("INFO brindlemoors_end_daemon: Watching for app removal: /Applications/X.app")) << c.name;
  }
}

}  // namespace
}  // namespace bm::daemon

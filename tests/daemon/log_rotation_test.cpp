/*
 * Checks when logs are rotated, how the numbered copies shift, and that rotation neither follows
 * symbolic links nor loses output. The decision rests on the modification time of .last_rotation,
 * so tests set that time directly. The shifting tests fill a directory, call rotate_logs and
 * compare what is left. The last test sends a real pipe through copy_agent_output while rotations
 * run beside it on the same io_context, then reads all copies back as one sequence.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/end_log.h"
#include "daemon/log_file.h"
#include "daemon/log_rotation.h"
#include "daemon/support/daemon_rig.h"
#include "support/temp_dir.h"

namespace bm::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using bm::test::TempDir;

// Splits the time into whole seconds and a nanosecond remainder, as timespec wants, and sets
// access and modification time alike. A time before 1970 could leave a negative remainder, which
// is not valid there. The return type has to stay void because ASSERT_EQ returns from the function
// without a value.
void set_mtime(const fs::path& file, system_clock::time_point time) {
  auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = secs.count();
  times[0].tv_nsec = times[1].tv_nsec = duration_cast<nanoseconds>(since - secs).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(LogRotation, decision_follows_the_marker_time) {
  TempDir dir;
  // Read once and used for both the marker and the question; a second reading would blur the case
  // of exactly 7 days.
  const auto now = system_clock::now();
  struct Case {
    const char* name;
    std::optional<system_clock::duration> marker_age;  // none: no marker
    bool want;
  };
  // 604800 seconds are 7 * 24 * 3600, and the limit itself already counts as due; 6 days 23 hours
  // are 167 of the 168 hours needed. A marker in the future also counts as due, so a clock that
  // was set back cannot hold rotation off.
  const Case cases[] = {
      {"no marker", std::nullopt, true},
      {"6 days 23 hours", hours(24 * 6 + 23), false},
      {"just rotated", seconds(0), false},
      {"exactly 7 days", seconds(604800), true},
      {"8 days", hours(24 * 8), true},
      {"in the future", -hours(1), true},
  };
  for (const auto& c : cases) {
    fs::remove(dir / ".last_rotation");
    if (c.marker_age) {
      dir.write(".last_rotation", "x");
      // Has to follow the write, which sets the modification time to the present.
      set_mtime(dir / ".last_rotation", now - *c.marker_age);
    }
    EXPECT_EQ(should_rotate(dir.path(), now), c.want) << c.name;
  }
}

TEST(LogRotation, marker_is_written_with_the_current_time_and_never_through_a_symlink) {
  TempDir dir;
  update_marker(dir.path());
  EXPECT_FALSE(should_rotate(dir.path(), system_clock::now()));
  fs::remove(dir / ".last_rotation");
  auto target = dir.write("target", "keep");
  fs::create_symlink(target, dir / ".last_rotation");
  update_marker(dir.path());
  // Only the target's text is fixed here; whether the link is replaced or left alone stays open.
  EXPECT_EQ(TempDir::read(target), "keep");
}

TEST(LogRotation, shifts_generations_and_keeps_other_files) {
  struct Case {
    std::uint32_t generations;
    std::vector<std::string> want;  // entries after one rotation, sorted
    std::map<std::string, std::string> content;
  };
  // With 4 generations "four" is dropped, "three" moves to .4, "two" to .3, "one" to .2 and "now"
  // to .1, and a new empty end.log appears. With 1 generation "one" is dropped and "now" takes its
  // place, while .2 and .3 lie beyond the limit and are not touched.
  const Case cases[] = {
      {4,
       {"end.log", "end.log.1", "end.log.2", "end.log.3", "end.log.4", "notes.txt"},
       {{"end.log", ""}, {"end.log.1", "now"}, {"end.log.2", "one"}, {"end.log.3", "two"}, {"end.log.4", "three"}}},
      {1, {"end.log", "end.log.1", "end.log.2", "end.log.3", "notes.txt"}, {{"end.log.1", "now"}, {"end.log.2", "two"}}},
      // With no generations the log still becomes .1 (replacing it); .0 is what is deleted.
      {0, {"end.log", "end.log.1", "end.log.3", "end.log.4", "notes.txt"}, {{"end.log.1", "now"}, {"end.log.3", "three"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("end.log", "now");
    dir.write("end.log.1", "one");
    dir.write("end.log.2", "two");
    dir.write("end.log.3", "three");
    dir.write("end.log.4", "four");
    dir.write("notes.txt", "notes");
    // These two files are missing from the expected lists because they are taken away here, not by
    // the rotation.
    if (c.generations == 1) fs::remove(dir / "end.log.4");
    if (c.generations == 0) fs::remove(dir / "end.log.2");
    test::CapturedDaemonLog log;
    rotate_logs(dir.path(), c.generations);
    auto entries = dir.entries();
    EXPECT_EQ(entries, c.want) << "G=" << c.generations;
    for (const auto& [name, text] : c.content) EXPECT_EQ(TempDir::read(dir / name), text) << name << " G=" << c.generations;
    EXPECT_EQ(TempDir::read(dir / "notes.txt"), "notes");
    EXPECT_TRUE(log.has("INFO brindlemoors_end_daemon::log_rotation: Rotated log: " + (dir / "end.log").string()));
  }
}

TEST(LogRotation, directory_named_like_a_log_and_a_failed_move) {
  TempDir dir;
  fs::create_directories(dir / "old.log");
  dir.write("old.log/inside", "x");
  dir.write("daemon.log", "d");
  // A non-empty directory at end.log.1 stops end.log from moving there.
  dir.write("end.log", "e");
  fs::create_directories(dir / "end.log.1");
  dir.write("end.log.1/blocker", "x");
  test::CapturedDaemonLog log;
  rotate_logs(dir.path(), 1);
  // The name alone decides: a directory called old.log is moved like a log, with its contents, and
  // a regular file takes its place.
  EXPECT_TRUE(fs::is_directory(dir / "old.log.1"));
  EXPECT_TRUE(fs::is_regular_file(dir / "old.log"));
  // The failure on end.log must not keep the other logs from being rotated.
  EXPECT_EQ(TempDir::read(dir / "daemon.log.1"), "d");
  // When the move fails the log has to stay as it was; starting a new one regardless would lose
  // its text.
  EXPECT_EQ(TempDir::read(dir / "end.log"), "e");
  bool failure_logged = false;
  // Only the start of the line is compared, since the reason after the colon comes from the
  // system.
  for (const auto& line : log.events())
    failure_logged |= line.starts_with("ERROR brindlemoors_end_daemon::log_rotation: Failed to rotate " +
                                       (dir / "end.log").string() + ": ");
  EXPECT_TRUE(failure_logged) << log.text();
}

TEST(LogRotation, planted_symlinks_are_moved_never_followed) {
  TempDir dir;
  TempDir outside;
  auto victim = outside.write("victim", "precious");
  fs::create_symlink(victim, dir / "end.log");
  fs::create_symlink(victim, dir / "daemon.log.2");
  dir.write("daemon.log", "d");
  dir.write("daemon.log.1", "d1");
  test::CapturedDaemonLog log;
  // The first rotation moves the link at end.log to .1 and the second to .2. The link at
  // daemon.log.2 already sits at the limit, so it is the one dropped to make room for "d1".
  rotate_logs(dir.path(), 2);
  rotate_logs(dir.path(), 2);
  EXPECT_EQ(TempDir::read(victim), "precious");
  // symlink_status looks at the entry itself; fs::status would follow a link and report its
  // regular target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "end.log")));
}

TEST(LogRotation, a_steady_writer_loses_no_line_across_rotations) {
  TempDir dir;
  auto end_log = AppendedLog::open(dir / "end.log");
  ASSERT_TRUE(end_log);
  asio::io_context io;
  auto pipe = make_output_pipe(io.get_executor());
  ASSERT_TRUE(pipe);
  constexpr int kLines = 100000;
  // Enough generations that no copy is dropped; every rotation looks at each of them.
  constexpr int kMostRotations = 400;
  // One more than the most rotations possible, so the oldest copy never reaches the number that is
  // deleted.
  constexpr std::uint32_t kKeepAll = kMostRotations + 1;
  // Set by the writer thread and read by the rotating coroutine on another thread, hence atomic.
  std::atomic<bool> written{false};
  // The thread owns the write end. Closing it at the end gives the reader its end of file; while
  // it stayed open the copying coroutine would go on waiting and io.run would not return.
  std::thread writer([fd = std::move(pipe->write_end), &written]() mutable {
    for (int i = 0; i < kLines; ++i) {
      std::string line = "line " + std::to_string(i) + " of the agent's output\n";
      (void)::write(fd.get(), line.data(), line.size());
    }
    written = true;
    fd = UniqueFd();
  });
  test::CapturedDaemonLog log;
  int rotations = 0;
  asio::co_spawn(io, copy_agent_output(std::move(pipe->read_end), *end_log), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        // Goes on until the writer is done and at least 3 rotations have happened, so a fast
        // writer still meets several; the upper limit keeps the number of copies bounded.
        while ((!written || rotations < 3) && rotations < kMostRotations) {
          timer.expires_after(milliseconds(2));
          co_await timer.async_wait(asio::use_awaitable);
          // The callback reopens end.log after the move, so later output goes to the new file.
          // Copying and rotation share the one thread in io.run, so they take turns only where a
          // coroutine is suspended.
          rotate_logs(dir.path(), kKeepAll, [&](const fs::path&) { ASSERT_TRUE((*end_log)->reopen()); });
          ++rotations;
        }
      },
      asio::detached);
  io.run();
  writer.join();

  // Oldest copy first: the lines must come out whole, once each and in order, spread
  // over more than one file (a writer that kept its old descriptor fills only one).
  ASSERT_EQ(dir.entries().size(), static_cast<std::size_t>(rotations) + 1);
  int next = 0;
  int files_with_lines = 0;
  // The highest number is the oldest copy, and 0 stands for end.log itself.
  for (int copy = rotations; copy >= 0; --copy) {
    std::ifstream in(copy == 0 ? dir / "end.log" : dir / ("end.log." + std::to_string(copy)));
    bool any = false;
    // The count runs on across the files, so a line that is cut, lost, repeated or out of order
    // fails at the first place where it differs.
    for (std::string line; std::getline(in, line); ++next) {
      ASSERT_EQ(line, "line " + std::to_string(next) + " of the agent's output") << "copy " << copy;
      any = true;
    }
    files_with_lines += any ? 1 : 0;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GT(files_with_lines, 1) << "rotations: " << rotations;
}

}  // namespace
}  // namespace bm::daemon

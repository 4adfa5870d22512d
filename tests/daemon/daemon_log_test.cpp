/*
 * Checks the daemon's own log from three sides: the text of one line, the choice of the level
 * filter, and the file behind the named loggers. The first two are plain function calls driven by
 * tables. The file test installs its sink for the loggers of the whole process, moves the file
 * away between messages, and then reads both files to see where each message went.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "daemon/daemon_log.h"
#include "daemon/daemon_log_line.h"
#include "daemon/support/daemon_rig.h"
#include "support/temp_dir.h"

namespace bm::daemon {
namespace {

using namespace std::chrono;

// Level names are padded on the left to five characters, which is why INFO and WARN follow two
// spaces and ERROR only one. The time is UTC with six decimals.
TEST(DaemonLogLine, formats_time_level_target_and_message) {
  // 2025-03-01T09:30:00.123456Z
  const system_clock::time_point time = sys_days(year(2025) / March / 1) + hours(9) + minutes(30) + microseconds(123456);
  struct Case {
    spdlog::level::level_enum level;
    std::string_view message;
    std::string want;
  };
  // A control byte comes out as a backslash, an x and two hex digits, so a newline becomes the
  // four characters \x0a and the record stays on one line.
  const Case cases[] = {
      {spdlog::level::info, "End binary is healthy",
       "2025-03-01T09:30:00.123456Z  INFO brindlemoors_end_daemon::supervisor: End binary is healthy\n"},
      {spdlog::level::warn, "w", "2025-03-01T09:30:00.123456Z  WARN brindlemoors_end_daemon::supervisor: w\n"},
      {spdlog::level::err, "e", "2025-03-01T09:30:00.123456Z ERROR brindlemoors_end_daemon::supervisor: e\n"},
      {spdlog::level::debug, "d", "2025-03-01T09:30:00.123456Z DEBUG brindlemoors_end_daemon::supervisor: d\n"},
      {spdlog::level::trace, "t", "2025-03-01T09:30:00.123456Z TRACE brindlemoors_end_daemon::supervisor: t\n"},
      // Outside text cannot forge a second line or send terminal codes.
      {spdlog::level::info, "a\nb\x1b[31m",
       "2025-03-01T09:30:00.123456Z  INFO brindlemoors_end_daemon::supervisor: a\\x0ab\\x1b[31m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemon_log_line(time, c.level, "brindlemoors_end_daemon::supervisor", c.message), c.want);
  }
}

TEST(DaemonLogLine, level_filter_comes_from_the_setting_with_info_as_fallback) {
  struct Case {
    const char* setting;
    spdlog::level::level_enum want;
  };
  // Names match in lower case only: DEBUG falls back to info just as the unknown word loud does. A
  // null pointer stands for a setting that is not there.
  const Case cases[] = {
      {nullptr, spdlog::level::info}, {"debug", spdlog::level::debug}, {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},  {"trace", spdlog::level::trace}, {"loud", spdlog::level::info},
      {"", spdlog::level::info},      {"DEBUG", spdlog::level::info},
  };
  // A null const char* must not be streamed, hence the substitute text.
  for (const auto& c : cases) EXPECT_EQ(daemon_log_level(c.setting), c.want) << (c.setting ? c.setting : "(unset)");
}

TEST(DaemonLogFile, writes_each_target_and_reopens_after_the_file_was_moved) {
  bm::test::TempDir dir;
  auto file = DaemonLogFile::open(dir / "daemon.log");
  ASSERT_TRUE(file) << file.error().message;
  install_daemon_log(*file, spdlog::level::info);
  main_log().info("first");
  supervisor_log().debug("filtered out");
  // A rename does not touch the open descriptor, so messages keep going to daemon.log.1 until
  // reopen creates a new daemon.log.
  std::filesystem::rename(dir / "daemon.log", dir / "daemon.log.1");
  signal_log().info("into the moved file");
  ASSERT_TRUE((*file)->reopen());
  rotation_log().warn("into the new file");
  // The loggers outlive this test, so they are pointed away from the file in the temporary
  // directory before it is removed.
  install_daemon_log(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr), spdlog::level::off);

  const std::string old_text = bm::test::TempDir::read(dir / "daemon.log.1");
  EXPECT_NE(old_text.find(" INFO brindlemoors_end_daemon: first\n"), std::string::npos) << old_text;
  EXPECT_NE(old_text.find(" INFO brindlemoors_end_daemon::signal: into the moved file\n"), std::string::npos);
  EXPECT_EQ(old_text.find("filtered out"), std::string::npos);
  const std::string new_text = bm::test::TempDir::read(dir / "daemon.log");
  EXPECT_NE(new_text.find(" WARN brindlemoors_end_daemon::log_rotation: into the new file\n"), std::string::npos);
  // The file made by reopen must give other users no access at all.
  EXPECT_EQ(std::filesystem::status(dir / "daemon.log").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

TEST(DaemonLogFile, refuses_a_symlink_planted_at_the_log) {
  bm::test::TempDir dir;
  auto target = dir.write("elsewhere", "keep\n");
  std::filesystem::create_symlink(target, dir / "daemon.log");
  EXPECT_FALSE(DaemonLogFile::open(dir / "daemon.log"));
  // Unchanged text shows that the refused open neither truncated the link's target nor appended to
  // it.
  EXPECT_EQ(bm::test::TempDir::read(target), "keep\n");
}

}  // namespace
}  // namespace bm::daemon

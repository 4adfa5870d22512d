/*
 * Checks that replacing a file either happens whole or leaves the old content, with the asked mode
 * and no leftovers in the directory. Each test works in its own temporary directory and looks at
 * content, mode and entries afterwards. Failures in mid-write are provoked in a child process
 * under a file size limit, and the parent judges them by the wait status and by what is left on
 * disk.
 */
#include "common/atomic_file.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace bm {
namespace {

using test::file_mode;
using test::TempDir;

TEST(AtomicFile, writes_the_exact_mode_whatever_the_umask) {
  TempDir dir;
  // A plain open() would lose the mode bits set in the mask: 0644 under 0077 becomes 0600, and
  // under 0777 nothing remains.
  for (mode_t mask : {mode_t{0}, mode_t{0077}, mode_t{0777}}) {
    mode_t old_mask = ::umask(mask);
    auto written = write_file_atomically(dir / "secret.json", "content", 0600);
    auto shared = write_file_atomically(dir / "shared.txt", "content", 0644);
    ::umask(old_mask);
    // Checked only after the old umask is back: the umask belongs to the whole process, and a
    // failing ASSERT returns from the test at once.
    ASSERT_TRUE(written && shared);
    EXPECT_EQ(file_mode(dir / "secret.json"), 0600u) << "umask " << mask;
    EXPECT_EQ(file_mode(dir / "shared.txt"), 0644u) << "umask " << mask;
  }
}

TEST(AtomicFile, replaces_a_file_whole_and_leaves_no_temporary_file) {
  TempDir dir;
  dir.write("store.json", std::string(4096, 'o'));
  ::chmod((dir / "store.json").c_str(), 0644);
  // The old file is longer and has mode 0644, so leftover bytes or an inherited mode would show.
  ASSERT_TRUE(write_file_atomically(dir / "store.json", "new", 0600));
  EXPECT_EQ(TempDir::read(dir / "store.json"), "new");
  EXPECT_EQ(file_mode(dir / "store.json"), 0600u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"store.json"});
}

TEST(AtomicFile, a_failed_write_keeps_the_old_file_and_removes_the_temporary_one) {
  TempDir dir;
  dir.write("store.json", "old content");
  const std::string big(1 << 16, 'n');

  std::string error;
  // The 65536 bytes go far beyond the limit of 64, so the write fails partway. The child reports
  // through its exit status, where 0 means that the lambda returned true.
  int status = test::run_with_file_size_limit(64, test::OnLimit::fail_write, [&] {
    auto written = write_file_atomically(dir / "store.json", big, 0600);
    return !written && written.error().message.find("os error 27") != std::string::npos;  // EFBIG
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should fail with EFBIG";
  EXPECT_EQ(TempDir::read(dir / "store.json"), "old content");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"store.json"});
}

TEST(AtomicFile, a_writer_killed_mid_write_leaves_the_old_file_intact) {
  TempDir dir;
  dir.write("store.json", "old content");
  // Here SIGXFSZ ends the child during the write, so no cleanup code of the writer gets to run.
  int status = test::run_with_file_size_limit(64, test::OnLimit::kill, [&] {
    return static_cast<bool>(write_file_atomically(dir / "store.json", std::string(1 << 16, 'n'), 0600));
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(TempDir::read(dir / "store.json"), "old content");
  // The half-written content had no name yet, so nothing (no copy of a secret) remains.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"store.json"});
}

TEST(AtomicFile, stale_temporary_files_of_the_same_target_are_removed_by_the_next_write) {
  TempDir dir;
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  // Only a name made of a dot, the target's name, ".tmp-" and six characters counts as a temporary
  // file of store.json, and it must also be old. The last three are old but differ in suffix
  // length, target or leading dot, so they must survive.
  const std::vector<Case> cases{
      {".store.json.tmp-a1B2c3", true, true},
      {".store.json.tmp-Zz9yy8", false, false},  // may belong to a writer still running
      {".store.json.tmp-toolong1", true, false},
      {".other.json.tmp-a1B2c3", true, false},
      {"store.json.tmp-a1B2c3", true, false},
  };
  for (const auto& c : cases) {
    dir.write(c.name, "key");
    // The time is set after the content, since writing would make the file new again.
    if (c.old) std::filesystem::last_write_time(dir / c.name, old_time);
  }
  ASSERT_TRUE(write_file_atomically(dir / "store.json", "new", 0600));
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
}

// The second argument is the room the check must find for the coming write. A target that does not
// exist yet passes; a directory in its place, a missing parent or too little room is refused.
TEST(AtomicFile, replaceable_check_names_what_would_make_the_write_fail) {
  TempDir dir;
  std::filesystem::create_directory(dir / "taken.json");
  EXPECT_TRUE(check_file_replaceable(dir / "absent.json", 1 << 16));
  dir.write("present.json", "x");
  EXPECT_TRUE(check_file_replaceable(dir / "present.json", 1 << 16));
  auto directory = check_file_replaceable(dir / "taken.json", 16);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
  auto no_dir = check_file_replaceable(dir / "missing" / "x.json", 16);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, "No such file or directory (os error 2)");
  int status = test::run_with_file_size_limit(64, test::OnLimit::fail_write, [&] {
    auto checked = check_file_replaceable(dir / "present.json", 1 << 16);
    return !checked && checked.error().message.find("os error 27") != std::string::npos;  // EFBIG
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no room for the reserve";
  // The check itself leaves nothing behind: absent.json was not created and no trial file remains.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"present.json", "taken.json"}));
}

TEST(AtomicFile, reports_a_missing_directory) {
  TempDir dir;
  auto written = write_file_atomically(dir / "missing" / "store.json", "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace bm

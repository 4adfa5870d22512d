#include "common/atomic_file.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace bm {
namespace {

using test::file_mode;
using test::TempDir;

TEST(AtomicFile, writes_the_exact_mode_whatever_the_umask) {
  TempDir dir;
  for (mode_t mask : {mode_t{0}, mode_t{0077}, mode_t{0777}}) {
    mode_t old_mask = ::umask(mask);
    auto written = write_file_atomically(dir / "secret.json", "content", 0600);
    auto shared = write_file_atomically(dir / "shared.txt", "content", 0644);
    ::umask(old_mask);
    ASSERT_TRUE(written && shared);
    EXPECT_EQ(file_mode(dir / "secret.json"), 0600u) << "umask " << mask;
    EXPECT_EQ(file_mode(dir / "shared.txt"), 0644u) << "umask " << mask;
  }
}

TEST(AtomicFile, replaces_a_file_whole_and_leaves_no_temporary_file) {
  TempDir dir;
  dir.write("store.json", std::string(4096, 'o'));
  ::chmod((dir / "store.json").c_str(), 0644);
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
  int status = test::run_with_file_size_limit(64, test::OnLimit::kill, [&] {
    return static_cast<bool>(write_file_atomically(dir / "store.json", std::string(1 << 16, 'n'), 0600));
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(TempDir::read(dir / "store.json"), "old content");
}

TEST(AtomicFile, reports_a_missing_directory) {
  TempDir dir;
  auto written = write_file_atomically(dir / "missing" / "store.json", "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace bm

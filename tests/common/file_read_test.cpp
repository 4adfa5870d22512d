/*
 * Checks that a capped read accepts plain files up to the cap and refuses everything else it is
 * given here, without hanging on special files.
 */
#include "common/file_read.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace bm {
namespace {

TEST(ReadRegularFile, reads_only_small_regular_files) {
  test::TempDir dir;
  auto small = dir.write("small", "hello");
  // One byte over the cap of 1024; the "exact" file below has just 1024 and must pass.
  auto big = dir.write("big", std::string(1025, 'x'));
  // Nobody opens the write end, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  // Its target is readable by itself, so a refusal can only come from the link.
  std::filesystem::create_symlink(small, dir / "link");
  std::filesystem::create_directory(dir / "directory");

  EXPECT_EQ(read_regular_file(small, 1024).value(), "hello");
  EXPECT_EQ(read_regular_file(dir.write("exact", std::string(1024, 'y')), 1024)->size(), 1024u);
  struct Case {
    const char* name;
    std::filesystem::path path;
  };
  const Case refused[] = {
      {"larger than the cap", big},
      {"a FIFO without writer does not block", dir / "fifo"},
      {"a symlink to a device", dir / "zero"},
      {"a symlink to a regular file", dir / "link"},
      {"a directory", dir / "directory"},
      {"missing", dir / "absent"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_regular_file(c.path, 1024).has_value());
  }
}

}  // namespace
}  // namespace bm

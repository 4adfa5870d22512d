/*
 * Checks how a downloaded package gets its local file name and how the directory that holds
 * updates is opened. The name test is a pure table from URL to expected name. The directory tests
 * work in a temporary directory, call open and then read the real mode bits back with stat.
 */
#include "utility/updater/package_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bm::utility {
namespace {

TEST(PackageFileName, keeps_a_safe_name_from_the_last_url_segment) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The last segment is decoded, then characters such as "$" and ";" are dropped while spaces and
  // hyphens stay. In "..Setup%202.pkg?x=1#y" the query and the leading dots go and "%20" becomes a
  // space. If nothing usable remains, the fixed default name is used.
  const Case cases[] = {
      {"https://h/pkg/BrindleMoors-1.3.0.pkg", "BrindleMoors-1.3.0.pkg"},
      {"https://h/pkg/", "brindlemoors-update.pkg"},
      {"https://h/pkg/..$$..", "brindlemoors-update.pkg"},
      {"https://h/pkg/..Setup%202.pkg?x=1#y", "Setup 2.pkg"},
      {"https://h/a/b/../../etc/passwd", "passwd"},
      {"https://h/p/na$me;rm -rf.pkg", "namerm -rf.pkg"},
      {"https://h/p/x.deb#frag/ment", "ment"},  // the last "/" is looked for first
      {"no-slash.pkg", "no-slash.pkg"},
      {"https://h/p/%2", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(package_file_name(c.url), c.want) << c.url;
}

TEST(UpdatesDirectory, is_created_owner_only) {
  test::TempDir temp;
  ::umask(022);
  auto dir = UpdatesDirectory::open(temp / "home/updates");
  ASSERT_TRUE(dir) << dir.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((temp / "home/updates").c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so an extra one would fail the test.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(UpdatesDirectory, makes_an_existing_open_directory_owner_only) {
  test::TempDir temp;
  std::filesystem::create_directory(temp / "updates");
  ::chmod((temp / "updates").c_str(), 0777);
  ASSERT_TRUE(UpdatesDirectory::open(temp / "updates"));
  struct stat st {};
  ASSERT_EQ(::stat((temp / "updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(UpdatesDirectory, refuses_a_symbolic_link_a_file_and_a_foreign_owner) {
  test::TempDir temp;
  std::filesystem::create_directory(temp / "elsewhere");
  std::filesystem::create_directory_symlink(temp / "elsewhere", temp / "linked");
  auto linked = UpdatesDirectory::open(temp / "linked");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("is not a private directory of this user"), std::string::npos);

  temp.write("file", "x");
  EXPECT_FALSE(UpdatesDirectory::open(temp / "file"));

  // Giving a directory to another user needs root, so this part runs only then.
  if (::geteuid() == 0) {
    std::filesystem::create_directory(temp / "foreign");
    ASSERT_EQ(::chown((temp / "foreign").c_str(), 65534, 65534), 0);
    auto foreign = UpdatesDirectory::open(temp / "foreign");
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message.find("is not a private directory of this user"), std::string::npos);
  }
}

}  // namespace
}  // namespace bm::utility

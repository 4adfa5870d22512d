/*
 * Checks the files that name a DNS server for each domain: which domain names may serve as file
 * names, what install writes and what remove takes away. The tests work on temporary directories
 * and read both the files and the captured log, because the log is where failures are reported. An
 * unusable domain is passed over in silence, and a failure on one domain must not stop the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/resolver_files.h"
#include "daemon/support/daemon_rig.h"
#include "support/temp_dir.h"

namespace bm::daemon {
namespace {

namespace fs = std::filesystem;
using bm::test::TempDir;

TEST(ResolverFiles, only_plain_file_names_are_used) {
  struct Case {
    std::string domain;
    bool want;
  };
  // The length 3 is needed for the name with a NUL inside; without it the string would end there
  // and become the accepted "a". Only the exact names "." and ".." are special, so "..x" passes.
  const Case cases[] = {
      {"brindlemoors.internal", true}, {"a", true},     {"", false},      {".", false},
      {"..", false},                   {"a/b", false},  {"/etc", false},  {std::string("a\0b", 3), false},
      {"a\nb", false},                 {"tab\t", false}, {"..x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_resolver_domain(c.domain), c.want) << c.domain;
}

TEST(ResolverFiles, installs_one_file_per_domain_and_removes_them) {
  TempDir dir;
  const auto resolver = dir / "etc" / "resolver";
  ResolverFiles files(resolver);
  test::CapturedDaemonLog log;
  fs::create_directories(resolver);
  // An older file for the same domain has to be replaced as a whole: its search line must not
  // survive.
  std::ofstream(resolver / "beta.test") << "nameserver 10.0.0.1\nsearch old\n";
  files.install("172.21.255.254", {"alpha.test", "a/b", "..", "beta.test"});

  EXPECT_EQ(TempDir::read(resolver / "alpha.test"), "nameserver 172.21.255.254\n");
  EXPECT_EQ(TempDir::read(resolver / "beta.test"), "nameserver 172.21.255.254\n");
  EXPECT_FALSE(fs::exists(resolver / "a"));
  EXPECT_EQ(fs::status(resolver / "alpha.test").permissions(), fs::perms(0644));
  // Exactly two events, so the skipped names "a/b" and ".." leave no trace in the log either.
  const std::vector<std::string> installed{
      "INFO brindlemoors_end_daemon::supervisor: Installed DNS resolver: alpha.test -> 172.21.255.254",
      "INFO brindlemoors_end_daemon::supervisor: Installed DNS resolver: beta.test -> 172.21.255.254"};
  EXPECT_EQ(log.events(), installed);

  fs::remove(resolver / "alpha.test");  // deleted by hand: nothing is said about it
  files.remove({"alpha.test", "a/b", "beta.test"});
  // Two events from install plus one for beta.test; alpha.test was already gone and "a/b" is
  // skipped here as well.
  EXPECT_EQ(log.events().size(), 3u);
  EXPECT_EQ(log.events().back(), "INFO brindlemoors_end_daemon::supervisor: Removed DNS resolver: beta.test");
  // Only the files go, the directory itself stays.
  EXPECT_TRUE(fs::is_empty(resolver));
}

TEST(ResolverFiles, empty_list_still_creates_the_directory) {
  TempDir dir;
  test::CapturedDaemonLog log;
  ResolverFiles(dir / "resolver").install("10.0.0.254", {});
  EXPECT_TRUE(fs::is_directory(dir / "resolver"));
  EXPECT_EQ(fs::status(dir / "resolver").permissions(), fs::perms(0755));
  EXPECT_TRUE(log.events().empty());
}

TEST(ResolverFiles, a_planted_symlink_is_replaced_not_written_through) {
  TempDir dir;
  TempDir outside;
  auto victim = outside.write("hosts", "precious\n");
  fs::create_symlink(victim, dir / "alpha.test");
  test::CapturedDaemonLog log;
  ResolverFiles(dir.path()).install("172.21.255.254", {"alpha.test"});
  EXPECT_EQ(TempDir::read(victim), "precious\n");
  // Asks about the entry itself, because fs::status would follow a remaining link and also report
  // a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "alpha.test")));
}

TEST(ResolverFiles, failures_are_logged_and_the_next_domain_is_tried) {
  TempDir dir;
  // The directory is not empty, so a file cannot be moved over it either.
  fs::create_directories(dir / "taken.test" / "inside");  // a directory where the file should go
  test::CapturedDaemonLog log;
  ResolverFiles(dir.path()).install("172.21.255.254", {"taken.test", "ok.test"});
  auto events = log.events();
  // One error for taken.test and one installation of ok.test, in the order of the list.
  ASSERT_EQ(events.size(), 2u) << log.text();
  EXPECT_TRUE(events[0].starts_with("ERROR brindlemoors_end_daemon::supervisor: Failed to write " +
                                    (dir / "taken.test").string() + ": "));
  EXPECT_EQ(TempDir::read(dir / "ok.test"), "nameserver 172.21.255.254\n");

  TempDir blocked;
  // A regular file in the middle of the path makes it impossible to create the directory below it.
  blocked.write("file", "x");
  test::CapturedDaemonLog second;
  ResolverFiles(blocked / "file" / "resolver").install("1.2.3.4", {"x"});
  // Without the directory no domain is tried, so there is one error for the directory and none for
  // "x".
  ASSERT_EQ(second.events().size(), 1u);
  EXPECT_TRUE(second.events()[0].starts_with("ERROR brindlemoors_end_daemon::supervisor: Failed to create " +
                                             (blocked / "file" / "resolver").string() + "/: "));
}

}  // namespace
}  // namespace bm::daemon

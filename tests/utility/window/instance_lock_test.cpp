/*
 * Exercises a lock file that lets one instance run at a time. acquire() has three outcomes, which
 * the tests keep apart: an error when the place cannot be used, an empty optional when another
 * holder has the lock, and a lock that is held until its object is destroyed. The tests cover
 * release within one process, takeover from a killed process, and directories or files that must
 * be refused.
 */
#include "utility/window/instance_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace bm::utility::gui {
namespace {

using bm::test::file_mode;
using bm::test::TempDir;
namespace fs = std::filesystem;

TEST(InstanceLock, one_holder_at_a_time_and_the_file_stays_after_release) {
  TempDir parent;
  const fs::path directory = parent / "locks";
  const fs::path file = directory / std::string(kLockFileName);
  {
    auto first = InstanceLock::acquire(directory);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(file_mode(directory), 0700u);
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(TempDir::read(file), std::to_string(::getpid()));

    // flock is per open file: a second open, even in this process, is refused.
    auto second = InstanceLock::acquire(directory);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_FALSE(second->has_value());
    // The refused attempt opened the same file, so it must not have emptied or rewritten it.
    EXPECT_EQ(TempDir::read(file), std::to_string(::getpid()));
  }
  EXPECT_TRUE(fs::exists(file));
  // The first lock was released at the end of the block above. The file left behind does not
  // matter, since the lock and not the file's existence decides.
  auto again = InstanceLock::acquire(directory);
  ASSERT_TRUE(again.has_value() && again->has_value());
}

// A lock left by a process that is gone no longer holds: the next start takes the file
// over and writes its own process id over a longer one.
TEST(InstanceLock, lock_of_a_dead_process_is_taken_over) {
  TempDir parent;
  const fs::path directory = parent / "locks";
  // The child reports through this pipe once it has tried to lock, so the parent does not race it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  // The child keeps the lock until it is killed, and must not return from here, or it would run
  // the rest of the tests as a second process.
  if (child == 0) {
    auto held = InstanceLock::acquire(directory);
    char byte = (held && *held) ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(byte, 'y');
  // Twelve digits, longer than a process id: writing 4321 over it without truncating would leave
  // 432156789012.
  std::ofstream(directory / std::string(kLockFileName)) << "123456789012";

  auto while_alive = InstanceLock::acquire(directory);
  ASSERT_TRUE(while_alive.has_value());
  EXPECT_FALSE(while_alive->has_value());

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid() has returned, so the child is gone and its descriptors are closed, which is what
  // frees the flock. Without that wait this call could come too early.
  auto after = InstanceLock::acquire(directory);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_TRUE(after->has_value());
  EXPECT_EQ(TempDir::read(directory / std::string(kLockFileName)), std::to_string(::getpid()));
}

TEST(InstanceLock, refuses_places_another_user_could_have_prepared) {
  TempDir parent;
  const fs::path elsewhere = parent / "elsewhere";
  fs::create_directory(elsewhere);
  // Owner-only access makes the target acceptable in itself, so the symbolic link is the only
  // reason left to refuse.
  fs::permissions(elsewhere, fs::perms::owner_all);

  const fs::path linked_directory = parent / "linked";
  fs::create_directory_symlink(elsewhere, linked_directory);
  EXPECT_FALSE(InstanceLock::acquire(linked_directory).has_value()) << "directory is a symbolic link";

  const fs::path open_directory = parent / "open";
  fs::create_directory(open_directory);
  // Set after creation because the umask would otherwise remove some of these bits.
  fs::permissions(open_directory, fs::perms::all);
  EXPECT_FALSE(InstanceLock::acquire(open_directory).has_value()) << "others may write to the directory";

  if (::geteuid() == 0) {  // only root can give a directory away
    const fs::path foreign = parent / "foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms::owner_all);
    // A group of -1 leaves the group as it is; only the owner changes.
    ASSERT_EQ(::chown(foreign.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(InstanceLock::acquire(foreign).has_value()) << "directory of another user";
  }

  const fs::path linked_file = parent / "linked-file";
  fs::create_directory(linked_file);
  fs::permissions(linked_file, fs::perms::owner_all);
  const fs::path target = parent / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, linked_file / std::string(kLockFileName));
  EXPECT_FALSE(InstanceLock::acquire(linked_file).has_value()) << "lock file is a symbolic link";
  // Nothing may be written through the link: truncating it or storing a process id would have
  // destroyed this text.
  EXPECT_EQ(TempDir::read(target), "keep");
}

}  // namespace
}  // namespace bm::utility::gui

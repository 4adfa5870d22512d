/*
 * Checks against a real child process that the watch blocks while the process lives, returns once
 * it ends, and succeeds at once for a pid that does not exist.
 */
#include "platform/process_watch.h"

#include <signal.h>
#include <sys/wait.h>

#include <future>

#include <gtest/gtest.h>

#include "common/spawned_process.h"

namespace bm::platform {
namespace {

TEST(ProcessWatch, returns_when_the_process_ends_and_at_once_for_one_that_is_gone) {
  auto child = spawn_process({"/bin/sleep", "30"}, SpawnOptions{ChildInput::null_device, true, std::nullopt});
  ASSERT_TRUE(child) << child.error().message;
  auto watched = std::async(std::launch::async, [pid = child->pid()] { return wait_for_process_end(pid); });
  EXPECT_EQ(watched.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ::kill(child->pid(), SIGTERM);
  ASSERT_EQ(watched.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(watched.get());
  // The test collects the exit status only here, so the watch must notice the end without waiting
  // for that.
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);

  EXPECT_TRUE(wait_for_process_end(999'999'999));
}

}  // namespace
}  // namespace bm::platform

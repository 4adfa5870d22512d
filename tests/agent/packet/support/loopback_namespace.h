#pragma once
// A fixture that moves the test's thread into a network namespace of its own with "lo"
// up, opens the packet device there and routes 172.21.0.0/16 to it. Threads and
// processes the test starts inherit the namespace; it disappears with its last user.
// Needs root: skipped without it unless CI is set, where that is a failure.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "agent/packet/packet_handler.h"
#include "common/process_runner.h"

namespace bm::agent::test {

class LoopbackNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "network namespace tests must run as root in CI";
      GTEST_SKIP() << "needs root to create a network namespace";
    }
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0) << os_error_text(errno);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << os_error_text(errno);
    auto up = run_process({"/usr/sbin/ip", "link", "set", "lo", "up"});
    ASSERT_TRUE(up && up->exit_code == 0);
    auto context = initialize_packet_handler();
    ASSERT_TRUE(context) << context.error().message;
    context_ = std::move(*context);
    add_target_ipv4_address_range(context_, {Ipv4Address{{172, 21, 0, 0}}, Ipv4Address{{255, 255, 0, 0}}});
  }

  void TearDown() override {
    context_.close();
    if (original_ >= 0) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << os_error_text(errno);
      ::close(original_);
    }
  }

  PacketHandlerContext context_;

 private:
  int original_ = -1;
};

}  // namespace bm::agent::test

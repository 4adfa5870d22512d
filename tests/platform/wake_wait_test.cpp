// The wait of the packet devices' readers, with descriptors numbered far above 1,024 as
// they can be once the agent has raised its descriptor limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/wake_wait.h"

namespace bm::platform {
namespace {

// A pipe whose ends are moved to the numbers given.
struct HighPipe {
  HighPipe(int read_number, int write_number) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end = ::dup2(ends[0], read_number);
    write_end = ::dup2(ends[1], write_number);
    ::close(ends[0]);
    ::close(ends[1]);
  }
  ~HighPipe() {
    ::close(read_end);
    ::close(write_end);
  }
  void signal() const { EXPECT_EQ(::write(write_end, "x", 1), 1); }
  int read_end;
  int write_end;
};

TEST(WakeWait, tells_readable_from_woken_whatever_the_descriptor_numbers) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4100) GTEST_SKIP() << "the hard descriptor limit is below 4,100";
  const rlimit raised{std::max<rlim_t>(limit.rlim_cur, 4100), limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  struct Case {
    const char* name;
    bool device_ready;
    bool woken;
    WaitOutcome want;
  };
  const Case cases[] = {
      {"a packet waits", true, false, WaitOutcome::Readable},
      {"woken", false, true, WaitOutcome::Woken},
      {"both: the stop wins", true, true, WaitOutcome::Woken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HighPipe device(3000, 3001);
    HighPipe wake(4000, 4001);
    ASSERT_EQ(device.read_end, 3000);
    ASSERT_EQ(wake.read_end, 4000);
    if (c.device_ready) device.signal();
    if (c.woken) wake.signal();
    auto outcome = wait_readable_or_woken(device.read_end, wake.read_end);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.want);
  }
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace bm::platform

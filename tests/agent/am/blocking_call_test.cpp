/*
 * Shows that blocking_call runs its work on another thread and hands the result back to the
 * awaiting coroutine, leaving the event loop free meanwhile. A short timer on the single-threaded
 * loop serves as the probe.
 */
#include "agent/am/blocking_call.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace bm::agent {
namespace {

using namespace std::chrono_literals;

TEST(BlockingCall, the_loop_keeps_running_while_the_work_blocks) {
  asio::io_context loop;  // one thread: blocking work on it would stall the timer
  // Atomic because the worker sets it while the timer handler may read it on the loop's thread.
  std::atomic<bool> work_done{false};
  bool timer_fired_before_work_done = false;
  std::string result;
  std::thread::id work_thread;

  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        result = co_await blocking_call([&] {
          work_thread = std::this_thread::get_id();
          std::this_thread::sleep_for(300ms);
          work_done = true;
          return std::string("token");
        });
      },
      asio::detached);
  // The timer is due at 50 ms and the work ends after 300 ms. Were the work run on the loop, the
  // handler would come after it and see work_done already true.
  asio::steady_timer timer(loop, 50ms);
  timer.async_wait([&](std::error_code) { timer_fired_before_work_done = !work_done; });
  loop.run();  // returns once the result has been handed back

  EXPECT_EQ(result, "token");
  EXPECT_TRUE(timer_fired_before_work_done);
  EXPECT_NE(work_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace bm::agent

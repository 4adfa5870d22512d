#include "common/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/support/run_coroutine.h"

namespace bm {
namespace {

using namespace std::chrono_literals;
using agent::run_coroutine;
using agent::ThreadedRuntime;

asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(StopSignal, work_that_finishes_first_gives_its_value) {
  asio::io_context io;
  StopSignal scope(io.get_executor());
  EXPECT_EQ(run_coroutine(io, scope.until_stopped(after(1ms, 7))), std::optional<int>(7));
  EXPECT_FALSE(scope.stopped());
}

TEST(StopSignal, stopping_cancels_waiting_work_and_wakes_every_waiter) {
  ThreadedRuntime runtime(3);
  StopSignal scope(runtime.executor());
  auto work = asio::co_spawn(runtime.executor(), scope.until_stopped(after(1h, 1)), asio::use_future);
  auto waiter = asio::co_spawn(runtime.executor(), scope.wait(), asio::use_future);
  EXPECT_EQ(work.wait_for(50ms), std::future_status::timeout);
  scope.stop();
  scope.stop();  // a second stop changes nothing
  ASSERT_EQ(work.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(work.get(), std::nullopt);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  // Once stopped, nothing new starts.
  bool started = false;
  auto late = [&]() -> asio::awaitable<void> {
    started = true;
    co_return;
  };
  EXPECT_FALSE(runtime.run(scope.until_stopped(late())));
  EXPECT_FALSE(started);
}

TEST(StopSignal, a_failure_of_the_work_is_rethrown_without_waiting_for_the_stop) {
  asio::io_context io;
  StopSignal scope(io.get_executor());
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  EXPECT_THROW(run_coroutine(io, scope.until_stopped(failing())), std::runtime_error);
}

}  // namespace
}  // namespace bm

#include "common/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <future>
#include <stdexcept>
#include <vector>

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


// Races that end on their own withdraw their waits while other threads enlist, withdraw
// and stop: every race must end exactly once, with its value or cut short by the stop.
TEST(StopSignal, waits_withdrawn_from_many_threads_while_it_stops) {
  ThreadedRuntime runtime(4);
  StopSignal scope(runtime.executor());
  std::vector<std::future<std::optional<int>>> quick, held;
  for (int i = 0; i < 2000; ++i) {
    quick.push_back(asio::co_spawn(asio::make_strand(runtime.executor()),
                                   scope.until_stopped(after(std::chrono::milliseconds(i % 3), i)), asio::use_future));
    if (i % 20 == 0) {
      held.push_back(asio::co_spawn(asio::make_strand(runtime.executor()), scope.until_stopped(after(1h, i)),
                                    asio::use_future));
    }
  }
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(quick[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(quick[i].get(), std::optional<int>(i));
  }
  scope.stop();
  for (std::size_t i = 1000; i < quick.size(); ++i) {
    ASSERT_EQ(quick[i].wait_for(10s), std::future_status::ready);
    auto value = quick[i].get();
    if (value) {
      EXPECT_EQ(*value, static_cast<int>(i));
    }
  }
  for (auto& wait : held) {
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(wait.get(), std::nullopt);
  }
}

// A wait alone keeps its executor busy: run() does not return while it lasts.
TEST(StopSignal, a_wait_keeps_its_io_context_running_until_the_stop) {
  asio::io_context io;
  StopSignal scope(io.get_executor());
  bool woken = false;
  std::promise<void> waiting;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    waiting.set_value();
    co_await scope.wait();
    woken = true;
  }, asio::detached);
  std::thread stopper([&] {
    waiting.get_future().wait();
    scope.stop();
  });
  io.run();
  stopper.join();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace bm

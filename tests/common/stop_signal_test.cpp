/*
 * Races coroutines against a StopSignal and checks who wins. until_stopped gives the work's value
 * if it finishes first, rethrows its exception if it fails, and gives an empty result once the
 * stop has won; wait just sleeps until the stop. The tests then nest races, cancel the caller from
 * outside, and start and withdraw waits in large numbers. Work that must not end by itself sleeps
 * for an hour, so only a cancellation can end it within the bounds of the tests.
 */
#include "common/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <future>
#include <stdexcept>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/support/run_coroutine.h"
#include "common/deadline.h"

namespace bm {
namespace {

using namespace std::chrono_literals;
using agent::run_coroutine;
using agent::ThreadedRuntime;

// A cancelled timer wait throws a system_error with operation_aborted here, because use_awaitable
// turns error codes into exceptions; the value is then never returned.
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
  // The time out shows that the work is still pending, and leaves both coroutines time to begin
  // waiting before the stop.
  EXPECT_EQ(work.wait_for(50ms), std::future_status::timeout);
  scope.stop();
  scope.stop();  // a second stop changes nothing
  ASSERT_EQ(work.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(work.get(), std::nullopt);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  // Once stopped, nothing new starts.
  bool started = false;
  // Calling the lambda only creates the coroutine; its body runs when it is awaited, so the flag
  // shows whether until_stopped ever began the work.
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
  // The unreachable co_return makes the lambda a coroutine, so the exception comes out when the
  // work is awaited and not when the lambda is called.
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  EXPECT_THROW(run_coroutine(io, scope.until_stopped(failing())), std::runtime_error);
}

// A race inside another race (of another signal, or a deadline) ends with the outer
// signal's stop: the outer race's cancellation reaches the innermost work.
TEST(StopSignal, stopping_an_outer_race_cancels_the_work_of_a_race_inside_it) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::optional<int>>(StopSignal&, asio::awaitable<int>)> inner;
  };
  const std::vector<Case> cases = {
      {"inside a race of another signal",
       [](StopSignal& other, asio::awaitable<int> work) -> asio::awaitable<std::optional<int>> {
         co_return co_await other.until_stopped(std::move(work));
       }},
      {"inside a deadline", [](StopSignal&, asio::awaitable<int> work) { return within(1h, std::move(work)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadedRuntime runtime(2);
    StopSignal outer(runtime.executor());
    StopSignal other(runtime.executor());
    std::promise<std::error_code> ended;
    auto work = [&]() -> asio::awaitable<int> {
      try {
        co_return co_await after(1h, 1);
      } catch (const std::system_error& error) {
        // The code is kept for the check below, and the rethrow lets the inner race see its work
        // fail.
        ended.set_value(error.code());
        throw;
      }
    };
    auto inner = [&]() -> asio::awaitable<int> {
      auto value = co_await c.inner(other, work());
      co_return value.value_or(-1);
    };
    auto race = asio::co_spawn(asio::make_strand(runtime.executor()), outer.until_stopped(inner()), asio::use_future);
    EXPECT_EQ(race.wait_for(50ms), std::future_status::timeout);
    outer.stop();
    ASSERT_EQ(race.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(race.get(), std::nullopt);
    auto code = ended.get_future();
    ASSERT_EQ(code.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(code.get(), asio::error::operation_aborted);
    // The inner signal was not touched, so the cancellation can only have come from the outer
    // race.
    EXPECT_FALSE(other.stopped());
  }
}

// A caller that is cancelled cancels the work it races; the signal did not win, so the
// race ends as the work does: with its exception, or with what it gives when cancelled.
TEST(StopSignal, a_cancelled_caller_cancels_the_work_and_gets_its_outcome) {
  for (bool work_throws : {true, false}) {
    SCOPED_TRACE(work_throws ? "work that fails when cancelled" : "work that gives a value when cancelled");
    asio::io_context io;
    StopSignal scope(io.get_executor());
    auto work = [&]() -> asio::awaitable<int> {
      try {
        co_return co_await after(1h, 1);
      } catch (const std::system_error&) {
        // When this does not throw, the cancellation is swallowed and the work goes on to return
        // 2.
        if (work_throws) throw;
      }
      co_return 2;
    };
    asio::cancellation_signal cancel;
    std::optional<int> value;
    std::exception_ptr error;
    bool ended = false;
    asio::co_spawn(asio::make_strand(io), scope.until_stopped(work()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<int> v) {
                     error = e;
                     value = v;
                     ended = true;
                   }));
    // poll runs what is ready without blocking: the race starts and is left waiting on its
    // hour-long timer.
    io.poll();
    EXPECT_FALSE(ended);
    // A coroutine started by co_spawn reacts only to terminal cancellation unless it widens that
    // itself.
    cancel.emit(asio::cancellation_type::terminal);
    io.run_for(5s);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(scope.stopped());
    if (work_throws) {
      ASSERT_TRUE(error);
      EXPECT_THROW(std::rethrow_exception(error), std::system_error);
    } else {
      EXPECT_FALSE(error);
      EXPECT_EQ(value, std::optional<int>(2));
    }
    // The race's wait is withdrawn: a later stop finds nothing to cancel.
    scope.stop();
    // The context stopped when it ran out of work. Without restart, poll would return 0 whatever
    // was queued, and the check would prove nothing.
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
  }
}

// Races that end on their own withdraw their waits while other threads enlist, withdraw
// and stop: every race must end exactly once, with its value or cut short by the stop.
TEST(StopSignal, waits_withdrawn_from_many_threads_while_it_stops) {
  ThreadedRuntime runtime(4);
  StopSignal scope(runtime.executor());
  std::vector<std::future<std::optional<int>>> quick, held;
  for (int i = 0; i < 2000; ++i) {
    // The delays cycle through 0, 1 and 2 ms, so ends and new starts overlap; every 20th round
    // adds an hour-long race, 100 in all.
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
  // These were not awaited before the stop, so each may have finished or been cut short; a value,
  // if there is one, must be its own index.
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
    // The stop may come just before this wait or during it, and the wait has to return in both
    // cases.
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

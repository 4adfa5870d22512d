/*
 * Checks the lock around a shared value from three sides: a waiter is held back, many threads
 * never overlap, and an uncontended lock costs no extra executor work. The first two tests run on
 * real thread pools, the last on a single io_context whose handlers can be counted.
 */
#include "common/async_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "agent/support/run_coroutine.h"

namespace bm {
namespace {

using namespace std::chrono_literals;
using agent::ThreadedRuntime;

TEST(AsyncMutex, a_second_locker_waits_until_the_holder_releases) {
  ThreadedRuntime runtime(2);
  AsyncGuarded<int> guarded(runtime.executor(), 0);
  auto held = guarded.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(guarded.try_lock());  // the reaper's way: never wait, skip when busy

  auto waiter = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<int> {
        auto value = co_await guarded.lock();
        co_return ++*value;
      },
      asio::use_future);
  // The timeout shows that the waiter is still suspended. The holder then writes 41 before
  // releasing, so the waiter's increment must give 42.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  **held = 41;
  held.reset();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 42);
  // The waiter's lock is a local of its coroutine and is gone before the future becomes ready, so
  // the lock must be free here.
  EXPECT_TRUE(guarded.try_lock());
}

TEST(AsyncMutex, tasks_on_many_threads_never_hold_it_at_once) {
  ThreadedRuntime runtime(8);
  AsyncGuarded<std::pair<int, int>> guarded(runtime.executor());  // {inside, total}
  std::vector<std::future<bool>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<bool> {
          bool alone = true;
          for (int n = 0; n < 100; ++n) {
            auto value = co_await guarded.lock();
            // A holder that is alone raises the count from 0 to 1; a second one inside at the same
            // time could see 2.
            alone = alone && ++value->first == 1;
            ++value->second;
            --value->first;
          }
          co_return alone;
        },
        asio::use_future));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.get());
  EXPECT_EQ((*guarded.try_lock())->second, 6400);
}

TEST(AsyncMutex, a_free_lock_is_taken_without_a_trip_through_the_executor) {
  asio::io_context io;
  AsyncGuarded<int> guarded(io.get_executor(), 0);
  // Handlers the runtime runs for a task that takes and releases the lock this often.
  auto handlers_for = [&](int locks) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < locks; ++i) ++*(co_await guarded.lock());
        },
        asio::detached);
    std::size_t handlers = io.run();
    io.restart();
    return handlers;
  };
  // Starting the coroutine runs handlers too, so the count is compared with that of a single lock,
  // not with a fixed number.
  EXPECT_EQ(handlers_for(100), handlers_for(1));
  EXPECT_EQ(**guarded.try_lock(), 101);
}

}  // namespace
}  // namespace bm

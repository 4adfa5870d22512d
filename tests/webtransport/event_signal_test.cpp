// The one-time event a connection's tasks wait on (the peer's SETTINGS, a session's end).
#include "webtransport/event_signal.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace bm::webtransport {
namespace {

struct Waiting {
  asio::io_context io;
  // As in the agent's loops: the loop never runs out of work, and poll() only runs what is ready.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  EventSignal signal{strand};
  bool woken = false;
  asio::cancellation_signal cancel;

  Waiting() {
    asio::co_spawn(strand, wait(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
  }

  asio::awaitable<void> wait() {
    co_await signal.wait();
    woken = true;
  }
};

TEST(EventSignal, firing_on_the_waiters_strand_resumes_it_before_fire_returns) {
  Waiting waiting;
  EXPECT_FALSE(waiting.woken);
  bool woken_inside_fire = false;
  asio::post(waiting.strand, [&] {
    waiting.signal.fire();
    woken_inside_fire = waiting.woken;
  });
  waiting.io.poll();
  EXPECT_TRUE(woken_inside_fire);
}

TEST(EventSignal, firing_elsewhere_resumes_the_waiter_on_its_own_executor) {
  Waiting waiting;
  waiting.signal.fire();  // not on the strand: nothing runs here
  EXPECT_FALSE(waiting.woken);
  waiting.io.poll();
  EXPECT_TRUE(waiting.woken);

  // Once fired, a wait returns at once.
  bool again = false;
  auto wait = [&]() -> asio::awaitable<void> {
    co_await waiting.signal.wait();
    again = true;
  };
  asio::co_spawn(waiting.strand, wait(), asio::detached);
  waiting.io.poll();
  EXPECT_TRUE(again);
}

TEST(EventSignal, a_cancelled_wait_ends_and_a_later_fire_finds_nothing) {
  Waiting waiting;
  asio::post(waiting.strand, [&] { waiting.cancel.emit(asio::cancellation_type::terminal); });
  waiting.io.poll();
  // The wait ended without the event: the task went on.
  EXPECT_TRUE(waiting.woken);
  waiting.woken = false;
  waiting.signal.fire();
  EXPECT_EQ(waiting.io.poll(), 0u);
  EXPECT_FALSE(waiting.woken);
}

}  // namespace
}  // namespace bm::webtransport

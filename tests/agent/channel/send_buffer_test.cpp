/*
 * Checks the queue between a session's producers and the coroutine that sends its frames. put()
 * does not wait: it accepts a frame or drops it, because of the 256-frame limit or the byte budget
 * shared between buffers. get() waits for a frame or for close(), and try_get() returns at once.
 * Frames that have waited too long are dropped on the reading side. Tests that depend on time pass
 * in a clock that reads fake_now.
 */
#include "agent/channel/send_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/support/captured_log.h"
#include "agent/support/run_coroutine.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;

// Four bytes that identify the frame by number, enough to check order and which frames survived.
Frame frame_of(std::uint32_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

// Shared by the tests of this file and moved on by some, so a test must set it or work relative to
// its current value.
std::chrono::steady_clock::time_point fake_now = std::chrono::steady_clock::time_point{} + 1h;

// The count is the total dropped since the buffer was made, not the drops since the previous line.
std::string full_line(std::uint64_t n) {
  return fmt::format("[SEND BUFFER] [WARN] [---] send queue full at 256 packets, tail-dropped {} so far", n);
}

TEST(SendBuffer, hands_out_frames_in_the_order_they_were_put) {
  asio::io_context io;
  SendBuffer buffer(io.get_executor());
  for (std::uint32_t n = 0; n < 5; ++n) buffer.put(frame_of(n));
  EXPECT_EQ(buffer.pending(), 5u);
  for (std::uint32_t n = 0; n < 5; ++n) {
    EXPECT_EQ(run_coroutine(io, buffer.get()), frame_of(n)) << n;
  }
  EXPECT_EQ(buffer.pending(), 0u);
}

TEST(SendBuffer, waiting_frames_are_taken_without_a_trip_through_the_executor) {
  asio::io_context io;
  SendBuffer buffer(io.get_executor());
  // Handlers the runtime runs for a reader that takes this many waiting frames.
  auto handlers_for = [&](std::uint32_t frames) {
    for (std::uint32_t n = 0; n < frames; ++n) buffer.put(frame_of(n));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::uint32_t n = 0; n < frames; ++n) EXPECT_EQ(co_await buffer.get(), frame_of(n));
        },
        asio::detached);
    // run() returns the number of handlers it ran, which is the measure compared below. The
    // context then counts as stopped, and restart() is needed before the next run.
    std::size_t handlers = io.run();
    io.restart();
    return handlers;
  };
  // If each get() went through the executor, 100 frames would need more handlers than one.
  EXPECT_EQ(handlers_for(100), handlers_for(1));
  EXPECT_EQ(buffer.pending(), 0u);
  EXPECT_EQ(buffer.try_get(), std::nullopt) << "nothing waits";
  buffer.put(frame_of(7));
  EXPECT_EQ(buffer.try_get(), frame_of(7));
  buffer.put(frame_of(8));
  buffer.close();
  EXPECT_EQ(buffer.try_get(), std::nullopt) << "a closed buffer hands nothing out";
}

TEST(SendBuffer, drops_at_the_tail_beyond_256_and_warns_at_the_first_drop_then_once_per_interval) {
  CapturedLog log;
  asio::io_context io;
  SendBuffer buffer(io.get_executor(), std::make_shared<ByteBudget>(kQueuedFramesBudget), [] { return fake_now; });
  for (std::uint32_t n = 0; n < 256; ++n) buffer.put(frame_of(n));
  EXPECT_EQ(buffer.pending(), 256u);
  EXPECT_EQ(buffer.dropped(), 0u);
  EXPECT_TRUE(log.messages().empty());

  buffer.put(frame_of(256));  // the 257th
  EXPECT_EQ(buffer.dropped(), 1u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{full_line(1)});

  // 199 further puts, 257 to 455, bring the drops to 200. fake_now stands still, so no second line
  // is due.
  for (std::uint32_t n = 257; n < 256 + 200; ++n) buffer.put(frame_of(n));
  EXPECT_EQ(buffer.dropped(), 200u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{full_line(1)}) << "within the interval";

  // The oldest frames stayed; after one is taken the next put is accepted again.
  EXPECT_EQ(run_coroutine(io, buffer.get()), frame_of(0));
  buffer.put(frame_of(9999));
  EXPECT_EQ(buffer.pending(), 256u);
  EXPECT_EQ(buffer.dropped(), 200u);
  for (std::uint32_t n = 1; n < 256; ++n) ASSERT_EQ(run_coroutine(io, buffer.get()), frame_of(n));
  EXPECT_EQ(run_coroutine(io, buffer.get()), frame_of(9999));
}

TEST(SendBuffer, a_long_stall_writes_one_line_per_interval_with_the_count) {
  // Five minutes of a peer that reads nothing, at 2,000 packets a second.
  CapturedLog log;
  asio::io_context io;
  const auto start = fake_now;
  SendBuffer buffer(io.get_executor(), std::make_shared<ByteBudget>(kQueuedFramesBudget), [] { return fake_now; });
  for (std::uint32_t n = 0; fake_now < start + 5min; ++n, fake_now += 500us) buffer.put(frame_of(n));
  const std::uint64_t dropped = buffer.dropped();
  // Five minutes at one put every 500 us are 600000 puts, less the 256 that found room.
  EXPECT_EQ(dropped, 5 * 60 * 2000 - 256u);
  std::vector<std::string> want;
  // One line every 10 s, with 20000 drops between two lines: 1, 20001, 40001 and so on up to
  // 580001.
  for (int line = 0; line < 30; ++line) want.push_back(full_line(1 + static_cast<std::uint64_t>(line) * 10 * 2000));
  EXPECT_EQ(log.messages(), want);
}

TEST(SendBuffer, close_wakes_a_reader_that_waits_on_an_empty_buffer) {
  // The test thread blocks on futures below, so the reader needs threads of its own.
  ThreadedRuntime runtime(2);
  SendBuffer buffer(runtime.executor());
  std::promise<void> started;
  auto reader = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<std::optional<Frame>> {
        started.set_value();
        co_return co_await buffer.get();
      },
      asio::use_future);
  started.get_future().wait();
  // The reader is waiting (or about to): it must not finish by itself.
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  buffer.close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), std::nullopt);
}

TEST(SendBuffer, after_close_reads_end_and_puts_change_nothing) {
  asio::io_context io;
  SendBuffer buffer(io.get_executor());
  buffer.put(frame_of(1));
  buffer.put(frame_of(2));
  buffer.close();
  EXPECT_EQ(run_coroutine(io, buffer.get()), std::nullopt);  // queued frames are never handed out
  EXPECT_EQ(run_coroutine(io, buffer.get()), std::nullopt);
  buffer.put(frame_of(3));
  // close() leaves the queued frames in the count, and the late put is neither queued nor counted
  // as a drop.
  EXPECT_EQ(buffer.pending(), 2u);
  EXPECT_EQ(buffer.dropped(), 0u);
  EXPECT_TRUE(buffer.closed());
  EXPECT_EQ(to_string(buffer), "SendBuffer { tx: Queue, rx: Queue, pending: 2, dropped: 0, closed: true }");
}

TEST(SendBuffer, the_frames_of_all_buffers_share_one_budget) {
  CapturedLog log;
  asio::io_context io;
  // Room for 40 frames of 2,048 bytes, whatever the number of sessions.
  auto budget = std::make_shared<ByteBudget>(40 * 2048);
  // The frame holds five bytes but reserves 2048. The budget is charged for the memory held, not
  // the size, as the check of used() shows.
  auto sized_frame = [] {
    Frame frame;
    frame.reserve(2048);
    frame.assign({0, 0, 0, 1, 0x45});
    return frame;
  };
  std::vector<std::unique_ptr<SendBuffer>> buffers;
  // The first buffer takes all 40 places and drops 60; the other nine drop 100 each, which makes
  // 960.
  for (int flow = 0; flow < 10; ++flow) {
    auto& buffer = *buffers.emplace_back(std::make_unique<SendBuffer>(io.get_executor(), budget));
    for (int n = 0; n < 100; ++n) buffer.put(sized_frame());
  }
  std::uint64_t queued = 0, dropped = 0;
  for (const auto& buffer : buffers) {
    queued += buffer->pending();
    dropped += buffer->dropped();
  }
  EXPECT_EQ(queued, 40u);
  EXPECT_EQ(dropped, 960u);
  EXPECT_EQ(budget->used(), 40u * 2048u);
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().front(),
            "[SEND BUFFER] [WARN] [---] send queue held at 40 packets by the agent's budget of 81920 bytes for queued "
            "packets, tail-dropped 1 so far")
      << "a buffer the budget holds back says so, with the budget and how many frames it has";

  // A frame taken makes room for one more, in any buffer; a buffer that goes away gives
  // back what its frames held.
  ASSERT_TRUE(run_coroutine(io, buffers[0]->get()));
  buffers[5]->put(sized_frame());
  EXPECT_EQ(buffers[5]->pending(), 1u);
  // Buffer 0 is closed with 39 frames left and buffer 5 is open with one, so both kinds must
  // return their bytes on destruction at the latest.
  buffers[0]->close();
  buffers.clear();
  EXPECT_EQ(budget->used(), 0u);
}

TEST(SendBuffer, frames_that_waited_too_long_are_dropped_when_their_turn_comes) {
  asio::io_context io;
  auto budget = std::make_shared<ByteBudget>(kQueuedFramesBudget);
  SendBuffer buffer(io.get_executor(), budget, [] { return fake_now; });
  // Earlier tests may have moved the shared clock, so it is set before the first put.
  fake_now = std::chrono::steady_clock::time_point{} + 1h;
  for (std::uint32_t n = 0; n < 3; ++n) buffer.put(frame_of(n));
  // The peer stalls: the reader takes nothing for a while.
  fake_now += kSendBufferMaxWait - 1ms;
  buffer.put(frame_of(3));
  EXPECT_EQ(buffer.try_get(), frame_of(0)) << "not yet too old";
  // Frames 1 and 2 are now 1 ms over the limit, while frame 3 has waited only 2 ms.
  fake_now += 2ms;
  buffer.put(frame_of(4));
  EXPECT_EQ(run_coroutine(io, buffer.get()), frame_of(3)) << "the two frames older than the limit are skipped";
  EXPECT_EQ(buffer.try_get(), frame_of(4));
  EXPECT_EQ(buffer.dropped(), 2u);
  EXPECT_EQ(buffer.pending(), 0u);
  // Frames skipped for their age give their bytes back just as delivered ones do.
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace bm::agent

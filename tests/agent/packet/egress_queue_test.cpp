/*
 * Puts bursts into the egress queue with offer() and gets them back either through a coroutine
 * suspended in receive() or through take_waiting(). Apart from one test that offers from a second
 * thread under run(), everything happens on one thread: a reader moves only while the io_context
 * is polled, so its wake-ups can be counted. The my_port of a frame serves as its serial number,
 * which turns order, loss and duplication into plain comparisons of port lists.
 */
#include "agent/packet/egress_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "common/stop_signal.h"

namespace bm::agent {
namespace {

// burst_of(50, 100) carries ports 100 to 149. The port is cast to 16 bits, so first_port + count
// has to stay within 65,536 for the numbers to remain distinct.
std::vector<EgressFrame> burst_of(std::size_t count, std::uint16_t first_port = 0) {
  std::vector<EgressFrame> burst;
  for (std::size_t i = 0; i < count; ++i) {
    SessionKey key;
    key.my_port = static_cast<std::uint16_t>(first_port + i);
    // Four bytes stand before the packet, the last two being its length, here 1; a single packet
    // byte follows.
    burst.push_back({key, {0, 0, 0, 1, 0x45}});
  }
  return burst;
}

std::vector<std::uint16_t> ports(const std::vector<EgressFrame>& frames) {
  std::vector<std::uint16_t> out;
  // A key without a port is listed as 0, just like a frame numbered 0.
  for (const auto& f : frames) out.push_back(f.key.my_port.value_or(0));
  return out;
}

// A reader that waits for frames, with what each wake-up took.
struct Reader {
  // The coroutine keeps this and a reference to the queue, so both must stay in place while the
  // io_context can still run it.
  explicit Reader(asio::io_context& io, EgressQueue& queue) {
    asio::co_spawn(
        io,
        [this, &queue]() -> asio::awaitable<void> {
          // A true result hands out frames and counts as one wake-up; false ends the loop.
          std::vector<EgressFrame> taken;
          while (co_await queue.receive(taken)) wakes.push_back(ports(taken));
          ended = true;
        },
        asio::detached);
  }
  std::vector<std::vector<std::uint16_t>> wakes;
  bool ended = false;
};

TEST(EgressQueue, a_burst_reaches_the_reader_in_one_wake_up_in_order) {
  asio::io_context io;
  EgressQueue queue(io.get_executor());
  Reader reader(io, queue);
  // Lets the reader suspend in receive() first; otherwise the burst would already be waiting and
  // nobody would need waking.
  io.poll();
  std::vector<EgressFrame> burst = burst_of(40);
  EXPECT_EQ(queue.offer(burst).accepted, 40u);
  EXPECT_TRUE(burst.empty());
  io.poll();
  ASSERT_EQ(reader.wakes.size(), 1u);
  EXPECT_EQ(reader.wakes[0].size(), 40u);
  EXPECT_EQ(reader.wakes[0].front(), 0);
  EXPECT_EQ(reader.wakes[0].back(), 39);
}

TEST(EgressQueue, holds_128_packets_across_bursts_and_refuses_the_tail) {
  asio::io_context io;
  EgressQueue queue(io.get_executor());
  std::vector<EgressFrame> first = burst_of(100);
  EXPECT_EQ(queue.offer(first).accepted, 100u);
  std::vector<EgressFrame> second = burst_of(50, 100);
  // 100 frames wait, so 128 - 100 = 28 more fit: ports 100 to 127. The other 22 are refused, and
  // the closed flag tells a full queue from a closed one.
  EgressQueue::Offered offered = queue.offer(second);
  EXPECT_EQ(offered.accepted, 28u) << "the first 28 of the burst fill the queue";
  EXPECT_FALSE(offered.closed);
  std::vector<EgressFrame> waiting = queue.take_waiting();
  ASSERT_EQ(waiting.size(), kEgressQueueCapacity);
  EXPECT_EQ(waiting.back().key.my_port, 127);
  std::vector<EgressFrame> third = burst_of(1, 500);
  EXPECT_EQ(queue.offer(third).accepted, 1u) << "room again once the reader took them";
}

TEST(EgressQueue, close_hands_out_what_waits_then_ends_the_reader_and_refuses_offers) {
  asio::io_context io;
  EgressQueue queue(io.get_executor());
  std::vector<EgressFrame> burst = burst_of(3);
  queue.offer(burst);
  queue.close();
  EXPECT_FALSE(queue.is_open());
  // The reader starts on a queue that is already closed: its first receive() still returns the
  // three frames, the second returns false.
  Reader reader(io, queue);
  io.poll();
  EXPECT_EQ(reader.wakes, (std::vector<std::vector<std::uint16_t>>{{0, 1, 2}}));
  EXPECT_TRUE(reader.ended);
  std::vector<EgressFrame> late = burst_of(2);
  EgressQueue::Offered offered = queue.offer(late);
  EXPECT_TRUE(offered.closed);
  EXPECT_EQ(offered.accepted, 0u);
}

TEST(EgressQueue, close_wakes_a_waiting_reader) {
  asio::io_context io;
  EgressQueue queue(io.get_executor());
  Reader reader(io, queue);
  io.poll();
  EXPECT_FALSE(reader.ended);
  queue.close();
  io.poll();
  EXPECT_TRUE(reader.ended);
  EXPECT_TRUE(reader.wakes.empty());
}

TEST(EgressQueue, bursts_from_another_thread_reach_a_waiting_reader_once_each_in_order) {
  // The capture thread offers while the reader sleeps, wakes or drains, in any order:
  // every frame arrives exactly once and in the order offered, and the reader sees the
  // end after the last one.
  asio::io_context io;
  EgressQueue queue(io.get_executor());
  Reader reader(io, queue);
  constexpr std::uint16_t kFrames = 20000;
  std::thread capture([&] {
    for (std::uint16_t next = 0; next < kFrames;) {
      // While everything is accepted, next = 0, 1, 3, 7 gives sizes 1, 2, 4, 1. The minimum trims
      // the last burst so that no port reaches kFrames.
      const auto size = static_cast<std::size_t>(std::min<int>(1 + next % 7, kFrames - next));
      std::vector<EgressFrame> burst = burst_of(size, next);
      const std::size_t accepted = queue.offer(burst).accepted;
      // Advancing by the accepted count rebuilds the refused tail from its first port, so a full
      // queue leaves neither a gap nor a duplicate.
      next = static_cast<std::uint16_t>(next + accepted);
      // A full queue waits for the reader, as the kernel's buffer would.
      if (accepted < size) std::this_thread::yield();
    }
    queue.close();
  });
  // The suspended reader counts as work, so this returns only after close() has ended its loop.
  io.run();
  capture.join();
  ASSERT_TRUE(reader.ended);
  std::vector<std::uint16_t> received;
  for (const auto& wake : reader.wakes) {
    EXPECT_FALSE(wake.empty()) << "a wake-up hands out frames or ends the reader";
    received.insert(received.end(), wake.begin(), wake.end());
  }
  ASSERT_EQ(received.size(), kFrames);
  for (std::uint16_t i = 0; i < kFrames; ++i) ASSERT_EQ(received[i], i);
}

TEST(EgressQueue, a_stopped_scope_ends_a_waiting_receive) {
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  EgressQueue queue(strand);
  StopSignal scope(strand);
  // The outer optional is set once the coroutine finishes; the inner one is empty if the stop came
  // first, else it holds what receive() returned.
  std::optional<std::optional<bool>> outcome;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        std::vector<EgressFrame> taken;
        outcome = co_await scope.until_stopped(queue.receive(taken));
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(outcome) << "nothing offered: the reader waits";
  scope.stop();
  io.poll();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << "the stop won the race";
  std::vector<EgressFrame> later = burst_of(2);
  EXPECT_EQ(queue.offer(later).accepted, 2u) << "the queue itself stays open";
}

}  // namespace
}  // namespace bm::agent

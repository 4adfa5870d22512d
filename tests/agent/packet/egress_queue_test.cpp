#include "agent/packet/egress_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace bm::agent {
namespace {

std::vector<EgressFrame> burst_of(std::size_t count, std::uint16_t first_port = 0) {
  std::vector<EgressFrame> burst;
  for (std::size_t i = 0; i < count; ++i) {
    SessionKey key;
    key.my_port = static_cast<std::uint16_t>(first_port + i);
    burst.push_back({key, {0, 0, 0, 1, 0x45}});
  }
  return burst;
}

std::vector<std::uint16_t> ports(const std::vector<EgressFrame>& frames) {
  std::vector<std::uint16_t> out;
  for (const auto& f : frames) out.push_back(f.key.my_port.value_or(0));
  return out;
}

// A reader that waits for frames, with what each wake-up took.
struct Reader {
  explicit Reader(asio::io_context& io, EgressQueue& queue) {
    asio::co_spawn(
        io,
        [this, &queue]() -> asio::awaitable<void> {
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

}  // namespace
}  // namespace bm::agent

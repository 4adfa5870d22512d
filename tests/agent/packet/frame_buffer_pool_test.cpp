/*
 * Follows frame buffers through the pool: take() hands out an empty vector with room reserved,
 * give_back() keeps it as a spare for frames of its size class, and release_idle() frees spares
 * that went unused. Reuse is recognised by the address of the storage, retention by spares().
 */
#include "agent/packet/frame_buffer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::agent {
namespace {

using Buffer = std::vector<std::uint8_t>;

TEST(FrameBufferPool, a_buffer_given_back_is_taken_again_for_a_frame_of_its_size) {
  struct Case {
    std::string name;
    std::size_t first, second;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"small after small", 60, 1400, true},
      {"large after large", 65540, 30000, true},
      {"a small frame never holds a large buffer", 65540, 60, false},
      {"a large frame never gets a small buffer", 60, 3000, false},
  };
  for (const auto& c : cases) {
    FrameBufferPool pool;
    Buffer first = pool.take(c.first);
    // The length stays within the reserved room, so the vector does not reallocate and its address
    // is still the one the pool handed out.
    first.assign(c.first, 0xAB);
    const std::uint8_t* storage = first.data();
    pool.give_back(std::move(first));
    Buffer second = pool.take(c.second);
    EXPECT_TRUE(second.empty()) << c.name;
    EXPECT_GE(second.capacity(), c.second) << c.name;
    EXPECT_EQ(second.data() == storage, c.reused) << c.name;
    if (c.second <= FrameBufferPool::kSmallRoom) {
      EXPECT_EQ(second.capacity(), FrameBufferPool::kSmallRoom) << c.name;
    }
  }
}

TEST(FrameBufferPool, keeps_a_bounded_number_of_spares_of_the_sizes_it_hands_out) {
  FrameBufferPool pool;
  std::vector<Buffer> out;
  for (std::size_t i = 0; i < FrameBufferPool::kKeptPerSize + 8; ++i) out.push_back(pool.take(100));
  for (Buffer& b : out) pool.give_back(std::move(b));
  EXPECT_EQ(pool.spares(), FrameBufferPool::kKeptPerSize);
  pool.give_back(Buffer(100));    // not a pool size
  Buffer huge;
  huge.reserve(FrameBufferPool::kLargestRoom + 1);
  pool.give_back(std::move(huge));
  // The small size is already at its limit; a large buffer counts against its own, so one more
  // spare is kept.
  pool.give_back(pool.take(40000));
  EXPECT_EQ(pool.spares(), FrameBufferPool::kKeptPerSize + 1);
}

TEST(FrameBufferPool, spares_are_freed_once_a_whole_period_passed_without_a_take) {
  FrameBufferPool pool;
  pool.give_back(pool.take(100));
  // This call ends the period that contained the take; the next one ends a period without any and
  // frees the spare.
  EXPECT_FALSE(pool.release_idle()) << "taken from during this period";
  EXPECT_EQ(pool.spares(), 1u);
  EXPECT_TRUE(pool.release_idle());
  EXPECT_EQ(pool.spares(), 0u);
  EXPECT_FALSE(pool.release_idle()) << "nothing left to free";
}

}  // namespace
}  // namespace bm::agent

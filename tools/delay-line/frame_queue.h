// The frames one direction of the delay line holds: each leaves a fixed time after it
// arrived, in arrival order; a share is dropped on arrival, and so is any frame that
// would take the held bytes past a limit (a router's full queue).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <span>
#include <vector>

namespace bm::delayline {

using Clock = std::chrono::steady_clock;

struct LineSettings {
  std::chrono::microseconds delay{0};
  double loss_share = 0;  // 0 to 1
  std::size_t byte_limit = 16u << 20;
};

class FrameQueue {
 public:
  FrameQueue(const LineSettings& settings, std::uint64_t seed);

  // False when the frame was dropped (loss or a full queue).
  bool push(std::span<const std::byte> frame, Clock::time_point arrived);
  // The frame due first, when there is one.
  bool has_frame() const { return !frames_.empty(); }
  Clock::time_point next_due() const { return frames_.front().due; }
  std::span<const std::byte> front() const { return frames_.front().bytes; }
  void pop();

  std::uint64_t dropped_by_loss() const { return dropped_by_loss_; }
  std::uint64_t dropped_by_limit() const { return dropped_by_limit_; }

 private:
  struct Frame {
    Clock::time_point due;
    std::vector<std::byte> bytes;
  };
  LineSettings settings_;
  std::mt19937_64 random_;
  std::bernoulli_distribution lose_;
  std::deque<Frame> frames_;
  std::size_t held_bytes_ = 0;
  std::uint64_t dropped_by_loss_ = 0;
  std::uint64_t dropped_by_limit_ = 0;
};

}  // namespace bm::delayline

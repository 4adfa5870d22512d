/*
 * Stamps each accepted frame with its due time and keeps held_bytes_ equal to the bytes queued,
 * which push adds and pop subtracts.
 */
#include "frame_queue.h"

namespace bm::delayline {

FrameQueue::FrameQueue(const LineSettings& settings, std::uint64_t seed)
    : settings_(settings), random_(seed), lose_(settings.loss_share) {}

bool FrameQueue::push(std::span<const std::byte> frame, Clock::time_point arrived) {
  if (settings_.loss_share > 0 && lose_(random_)) {
    ++dropped_by_loss_;
    return false;
  }
  // A frame that fills the limit exactly is still accepted.
  if (held_bytes_ + frame.size() > settings_.byte_limit) {
    ++dropped_by_limit_;
    return false;
  }
  held_bytes_ += frame.size();
  frames_.push_back({arrived + settings_.delay, {frame.begin(), frame.end()}});
  return true;
}

// Needs a held frame, so check has_frame first.
void FrameQueue::pop() {
  held_bytes_ -= frames_.front().bytes.size();
  frames_.pop_front();
}

}  // namespace bm::delayline

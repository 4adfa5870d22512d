/*
 * Recycles vectors through two stacks of spares, one per size class, each pool under its own
 * mutex.
 */
#include "agent/packet/frame_buffer_pool.h"

#include <utility>

namespace bm::agent {

// A take of 1504 bytes reserves 2048 and one of 3000 at least 3000; a large spare with too little
// room grows in reserve.
std::vector<std::uint8_t> FrameBufferPool::take(std::size_t size) {
  const bool small = size <= kSmallRoom;
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(mutex_);
    taken_since_release_ = true;
    auto& spares = small ? small_ : large_;
    if (!spares.empty()) {
      buffer = std::move(spares.back());
      spares.pop_back();
    }
  }
  buffer.clear();
  buffer.reserve(small ? kSmallRoom : size);
  return buffer;
}

void FrameBufferPool::give_back(std::vector<std::uint8_t> buffer) {
  const std::size_t room = buffer.capacity();
  if (room < kSmallRoom || room > kLargestRoom) return;
  std::lock_guard lock(mutex_);
  // Exactly 2048 bytes of room marks a small buffer; anything larger, up to kLargestRoom, is a
  // large one.
  auto& spares = room == kSmallRoom ? small_ : large_;
  if (spares.size() < kKeptPerSize) spares.push_back(std::move(buffer));
}

bool FrameBufferPool::release_idle() {
  std::vector<std::vector<std::uint8_t>> small, large;
  {
    std::lock_guard lock(mutex_);
    // Clears the mark as it reads it, so the first call after a take frees nothing and a second
    // one, with no take between, does.
    if (std::exchange(taken_since_release_, false)) return false;
    small.swap(small_);
    large.swap(large_);
  }
  // Freed outside the lock.
  return !small.empty() || !large.empty();
}

std::size_t FrameBufferPool::spares() const {
  std::lock_guard lock(mutex_);
  return small_.size() + large_.size();
}

FrameBufferPool& captured_frame_buffers() {
  static FrameBufferPool pool;
  return pool;
}

FrameBufferPool& relayed_frame_buffers() {
  static FrameBufferPool pool;
  return pool;
}

}  // namespace bm::agent

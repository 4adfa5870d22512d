#pragma once
// Buffers for captured frames. The capture thread takes one for every packet it
// forwards, and the writer that has sent a frame on gives the buffer back, so steady
// traffic allocates nothing. Two sizes are kept apart, so a small packet never holds a
// large buffer while it waits in a queue. Bounded: a few dozen spares of each size, and
// the spares of a pool not taken from between two calls of release_idle are freed, so an
// idle agent holds none.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bm::agent {

class FrameBufferPool {
 public:
  static constexpr std::size_t kSmallRoom = 2048;   // every small buffer has this room
  static constexpr std::size_t kLargestRoom = 65540;  // larger buffers are not kept
  static constexpr std::size_t kKeptPerSize = 32;

  // An empty buffer with room for at least size bytes.
  std::vector<std::uint8_t> take(std::size_t size);
  // Keeps the buffer for a later take while there is room among the spares.
  void give_back(std::vector<std::uint8_t> buffer);
  // Frees every spare when nothing was taken since the last call; true when it freed any.
  bool release_idle();
  std::size_t spares() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> small_;
  std::vector<std::vector<std::uint8_t>> large_;
  bool taken_since_release_ = false;
};

// The pool of the agent's captured frames: filled by the capture thread, given back by
// the inner stream writers, released by the session reaper's periodic pass.
FrameBufferPool& captured_frame_buffers();
// The pool of the frames relay readers make of the inner sessions' datagrams: given back
// by the data stream writers, released by the session reaper's periodic pass.
FrameBufferPool& relayed_frame_buffers();

}  // namespace bm::agent

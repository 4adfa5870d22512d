#pragma once
// Frames that leave in one stream write. Each frame stays in its own buffer and the
// write takes them as pieces, back to back, so batching copies no byte; the buffers go
// back to their pool once written, ready for the next frames.
#include <cstddef>
#include <span>
#include <vector>

#include "agent/channel/send_buffer.h"
#include "agent/packet/frame_buffer_pool.h"
#include "common/byte_pieces.h"

namespace bm::agent {

class FrameBatch {
 public:
  explicit FrameBatch(FrameBufferPool& pool) : pool_(pool) {}
  FrameBatch(const FrameBatch&) = delete;
  FrameBatch& operator=(const FrameBatch&) = delete;
  ~FrameBatch() { clear(); }

  // Takes the frame; its first `size` bytes are written.
  void add(Frame frame, std::size_t size);
  // Every frame's written bytes, in the order added; valid until the next change.
  BytePieces pieces() const { return pieces_; }
  bool empty() const { return frames_.empty(); }
  std::size_t count() const { return frames_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Gives every buffer back to the pool. The batch keeps its own room for the next ones.
  void clear();

 private:
  FrameBufferPool& pool_;
  std::vector<Frame> frames_;
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::size_t bytes_ = 0;
};

}  // namespace bm::agent

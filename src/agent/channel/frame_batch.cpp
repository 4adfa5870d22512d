#include "agent/channel/frame_batch.h"

#include <utility>

namespace bm::agent {

void FrameBatch::add(Frame frame, std::size_t size) {
  // Moving the vector keeps its storage where it is: the piece stays valid.
  pieces_.emplace_back(frame.data(), size);
  frames_.push_back(std::move(frame));
  bytes_ += size;
}

void FrameBatch::clear() {
  for (Frame& frame : frames_) pool_.give_back(std::move(frame));
  frames_.clear();
  pieces_.clear();
  bytes_ = 0;
}

}  // namespace bm::agent

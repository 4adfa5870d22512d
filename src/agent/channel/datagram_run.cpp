/*
 * Packs datagrams back to back; the first sets the segment size, and a shorter or empty one ends
 * the run.
 */
#include "agent/channel/datagram_run.h"

namespace bm::agent {

bool DatagramRun::takes(std::size_t size) const {
  if (count_ == 0) return true;
  // After 1200, 1200 and 500 bytes, even another 500 is refused.
  return !ended_ && size > 0 && size <= segment_ && count_ < kMaxDatagrams && bytes_.size() + size <= kMaxBytes;
}

void DatagramRun::add(std::span<const std::uint8_t> datagram) {
  if (count_ == 0) segment_ = datagram.size();
  if (datagram.size() < segment_ || datagram.empty()) ended_ = true;
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  ++count_;
}

void DatagramRun::clear() {
  bytes_.clear();
  segment_ = 0;
  count_ = 0;
  ended_ = false;
}

}  // namespace bm::agent

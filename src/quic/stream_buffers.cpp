#include "quic/stream_buffers.h"

#include <algorithm>
#include <cstring>

namespace bm::quic {

std::size_t SendBuffer::append(std::span<const std::uint8_t> data) {
  std::size_t taken = 0;
  while (taken < data.size() && space() > 0) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      chunks_.emplace_back().reserve(kChunkSize);
    }
    auto& chunk = chunks_.back();
    std::size_t room = std::min<std::uint64_t>(chunk.capacity() - chunk.size(), space());
    std::size_t count = std::min(room, data.size() - taken);
    chunk.insert(chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(taken),
                 data.begin() + static_cast<std::ptrdiff_t>(taken + count));
    taken += count;
    end_offset_ += count;
  }
  return taken;
}

std::size_t SendBuffer::unsent(ngtcp2_vec* vecs, std::size_t max_vecs) const {
  std::size_t n = 0;
  std::uint64_t chunk_start = base_offset_;
  for (const auto& chunk : chunks_) {
    if (n == max_vecs) break;
    std::uint64_t chunk_end = chunk_start + chunk.size();
    if (chunk_end > sent_offset_) {
      std::size_t skip = sent_offset_ > chunk_start ? static_cast<std::size_t>(sent_offset_ - chunk_start) : 0;
      vecs[n].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
      vecs[n].len = chunk.size() - skip;
      ++n;
    }
    chunk_start = chunk_end;
  }
  return n;
}

void SendBuffer::acknowledge(std::uint64_t offset) {
  acked_offset_ = std::max(acked_offset_, std::min(offset, end_offset_));
  // A chunk is freed once fully acknowledged and full (a partly filled last chunk may
  // still take bytes).
  while (!chunks_.empty() && base_offset_ + chunks_.front().size() <= acked_offset_ &&
         (chunks_.size() > 1 || chunks_.front().size() == chunks_.front().capacity())) {
    base_offset_ += chunks_.front().size();
    chunks_.pop_front();
  }
}

void ReceiveBuffer::append(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  chunks_.emplace_back(data, data + size);
  size_ += size;
}

std::size_t ReceiveBuffer::take(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && !chunks_.empty()) {
    auto& chunk = chunks_.front();
    std::size_t count = std::min(out.size() - copied, chunk.size() - front_offset_);
    std::memcpy(out.data() + copied, chunk.data() + front_offset_, count);
    copied += count;
    front_offset_ += count;
    if (front_offset_ == chunk.size()) {
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  size_ -= copied;
  return copied;
}

void ReceiveBuffer::clear() {
  chunks_.clear();
  front_offset_ = 0;
  size_ = 0;
}

}  // namespace bm::quic

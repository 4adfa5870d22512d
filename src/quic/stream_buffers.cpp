#include "quic/stream_buffers.h"

#include <algorithm>
#include <cstring>

namespace bm::quic {

std::size_t SendBuffer::append(std::span<const std::uint8_t> data) {
  std::size_t taken = 0;
  while (taken < data.size() && space() > 0) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      chunks_.push_back(std::move(spare_));
      spare_ = {};
      chunks_.back().reserve(kChunkSize);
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
    spare_ = std::move(chunks_.front());
    spare_.clear();
    chunks_.pop_front();
  }
}

void ReceiveBuffer::append(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (chunks_.empty() || tail_ == kChunkSize) {
      chunks_.push_back(spare_ ? std::move(spare_) : Chunk(new std::uint8_t[kChunkSize]));
      tail_ = 0;
    }
    std::size_t count = std::min(size, kChunkSize - tail_);
    std::memcpy(chunks_.back().get() + tail_, data, count);
    tail_ += count;
    size_ += count;
    data += count;
    size -= count;
  }
}

std::size_t ReceiveBuffer::take(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && size_ > 0) {
    std::size_t end = chunks_.size() == 1 ? tail_ : kChunkSize;
    std::size_t count = std::min(out.size() - copied, end - head_);
    std::memcpy(out.data() + copied, chunks_.front().get() + head_, count);
    copied += count;
    head_ += count;
    size_ -= count;
    if (size_ == 0) {
      // Emptied: the one chunk left takes the next bytes from its start.
      head_ = tail_ = 0;
    } else if (head_ == kChunkSize) {
      spare_ = std::move(chunks_.front());
      chunks_.pop_front();
      head_ = 0;
    }
  }
  return copied;
}

void ReceiveBuffer::clear() {
  chunks_.clear();
  spare_.reset();
  head_ = tail_ = size_ = 0;
}

}  // namespace bm::quic

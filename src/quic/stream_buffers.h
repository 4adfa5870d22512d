#pragma once
// Internal: the byte buffers of one stream, without I/O.
//
// SendBuffer keeps written bytes until the peer acknowledges them, because the QUIC
// library refers to them for retransmission without copying. Bytes are appended only
// into spare capacity of a chunk, never by reallocating, so pointers already handed out
// stay valid.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace bm::quic {

class SendBuffer {
 public:
  explicit SendBuffer(std::uint64_t capacity) : capacity_(capacity) {}

  // Copies as much of data as the capacity allows; returns the number of bytes taken.
  std::size_t append(std::span<const std::uint8_t> data);
  // Up to max_vecs pieces of bytes not yet sent, from the first unsent byte.
  std::size_t unsent(ngtcp2_vec* vecs, std::size_t max_vecs) const;
  void mark_sent(std::size_t count) { sent_offset_ += count; }
  // Frees every byte below offset (offsets count from the stream's start).
  void acknowledge(std::uint64_t offset);

  bool has_unsent() const { return sent_offset_ < end_offset_; }
  std::uint64_t unsent_size() const { return end_offset_ - sent_offset_; }
  std::uint64_t buffered() const { return end_offset_ - acked_offset_; }
  std::uint64_t space() const { return capacity_ > buffered() ? capacity_ - buffered() : 0; }
  std::uint64_t end_offset() const { return end_offset_; }

 private:
  static constexpr std::size_t kChunkSize = 16 * 1024;
  std::uint64_t capacity_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::vector<std::uint8_t> spare_;  // a freed chunk's storage, reused by the next one
  std::uint64_t base_offset_ = 0;  // stream offset of chunks_.front()[0]
  std::uint64_t acked_offset_ = 0;
  std::uint64_t sent_offset_ = 0;
  std::uint64_t end_offset_ = 0;
};

// Received in-order bytes waiting for the application. Bounded by the receive window.
// Bytes are packed into fixed chunks, and an emptied chunk is kept for the next ones,
// so a steady flow allocates nothing per packet.
class ReceiveBuffer {
 public:
  void append(const std::uint8_t* data, std::size_t size);
  // Moves up to out.size() bytes into out; returns the count.
  std::size_t take(std::span<std::uint8_t> out);
  std::size_t size() const { return size_; }
  void clear();

 private:
  static constexpr std::size_t kChunkSize = 16 * 1024;
  using Chunk = std::unique_ptr<std::uint8_t[]>;
  std::deque<Chunk> chunks_;
  std::size_t head_ = 0;  // first unread byte in chunks_.front()
  std::size_t tail_ = 0;  // first free byte in chunks_.back()
  std::size_t size_ = 0;
  Chunk spare_;
};

}  // namespace bm::quic

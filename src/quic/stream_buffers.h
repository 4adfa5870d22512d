#pragma once
// Internal: the byte buffers of one stream, without I/O.
//
// SendBuffer keeps written bytes until the peer acknowledges them, because the QUIC
// library refers to them for retransmission without copying. Bytes are appended only
// into spare capacity of a chunk, never by reallocating, so pointers already handed out
// stay valid.
//
// Both buffers hold memory only while they hold bytes: a stream that is idle (everything
// read, everything acknowledged) owns no chunk, and the first chunk after idling is sized
// to the bytes at hand, so a stream that carries a few bytes never takes a whole chunk.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "common/byte_budget.h"
#include "common/byte_pieces.h"

namespace bm::quic {

// Bytes of a write not yet buffered: what a SendBuffer takes is dropped from the front.
struct PendingBytes {
  BytePieces pieces;
  std::size_t skip = 0;  // bytes of the first piece already taken
  bool empty() const { return pieces.empty(); }
};

// Storage of one chunk; never reallocated once made.
struct StreamChunk {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
  std::size_t size = 0;  // bytes filled from the start
};

// The chunks of a buffer in stream order. A vector rather than a deque: an empty deque
// already holds an allocation, and a stream rarely has more than a few chunks.
class ChunkList {
 public:
  // The size of the next chunk: a busy stream (chunks still held) gets a full one, an idle
  // stream one just large enough for wanted bytes.
  std::size_t next_capacity(std::size_t wanted) const;
  // A new empty chunk at the back of at least `capacity` bytes, using a spare when large enough.
  StreamChunk& add(std::size_t capacity);
  // Frees the front `count` chunks, keeping full chunks' storage as spares while others
  // remain. One call for many: the chunks behind move up once.
  void drop_front(std::size_t count);
  // Frees everything, spares included.
  void clear();
  // Bytes of storage held, spares included.
  std::size_t held() const;

  bool empty() const { return chunks_.empty(); }
  std::size_t count() const { return chunks_.size(); }
  StreamChunk& front() { return chunks_.front(); }
  StreamChunk& back() { return chunks_.back(); }
  const std::vector<StreamChunk>& all() const { return chunks_; }

  static constexpr std::size_t kFullChunk = 16 * 1024;
  static constexpr std::size_t kSmallestChunk = 512;

 private:
  std::vector<StreamChunk> chunks_;
  // Freed full chunks' storage, reused by the next ones of a busy stream. One
  // acknowledgement may free a send window's worth of chunks and the writes that follow
  // fill as many again: with up to that many spares (256 KiB), a steady flow allocates
  // nothing. An idle stream frees them with the rest.
  std::vector<StreamChunk> spares_;
  static constexpr std::size_t kSpares = 16;
};

// How many bytes a stream may keep until the peer acknowledges them. A window with a
// budget starts at `initial` and doubles towards `max` each time the peer has
// acknowledged a whole window while the writer had more to give: it grows only while the
// path drains it, so a stalled peer holds a stream at the size it had. What a window
// holds beyond `initial` is drawn from the budget, which many streams share, and given
// back once the stream is drained or gone. A drained stream remembers the window its busy
// spell used (halving while half would still have held it) and takes that much again at
// once when its writer next has more than `initial` to give: a flow that sends in
// bursts, one per round trip of a longer path behind this one, does not grow its window
// anew for every burst, and holds none of the budget between them. Without a budget the
// window is `max` from the start.
struct SendWindow {
  std::uint64_t initial = 0;
  std::uint64_t max = 0;
  std::shared_ptr<ByteBudget> budget;
};

class SendBuffer {
 public:
  explicit SendBuffer(std::uint64_t capacity) : capacity_(capacity) {}
  explicit SendBuffer(SendWindow window);
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  ~SendBuffer();

  // Copies as much of data as the capacity allows; returns the number of bytes taken.
  std::size_t append(std::span<const std::uint8_t> data);
  // As much of the pending bytes as the capacity allows, dropped from pending.
  std::size_t append(PendingBytes& pending);
  // Up to max_vecs pieces of bytes not yet sent, from the first unsent byte, ending with
  // the piece that reaches max_bytes: a packet takes no more.
  std::size_t unsent(ngtcp2_vec* vecs, std::size_t max_vecs, std::size_t max_bytes) const;
  void mark_sent(std::size_t count);
  // Frees every byte below offset (offsets count from the stream's start).
  void acknowledge(std::uint64_t offset);

  bool has_unsent() const { return sent_offset_ < end_offset_; }
  std::uint64_t unsent_size() const { return end_offset_ - sent_offset_; }
  std::uint64_t buffered() const { return end_offset_ - acked_offset_; }
  std::uint64_t space() const { return capacity_ > buffered() ? capacity_ - buffered() : 0; }
  std::uint64_t end_offset() const { return end_offset_; }
  // The window at present.
  std::uint64_t capacity() const { return capacity_; }
  // Bytes of chunk storage held, spares included.
  std::size_t held() const;

 private:
  void grow_when_drained();
  // Takes back at once the window the last busy spell used.
  void regain_recent();
  void shrink_to_initial();

  std::uint64_t capacity_;
  SendWindow window_;
  // Set when a write found the window full; cleared when the window grows.
  bool window_limited_ = false;
  // The last write found the window full: bytes wait for room.
  bool writer_waits_ = false;
  // Acknowledged offset when the window last changed: growth waits for a whole window
  // acknowledged beyond it.
  std::uint64_t drained_from_ = 0;
  // The most bytes held at once since the stream was last drained.
  std::uint64_t busiest_ = 0;
  // The window the last busy spell used, taken again when the next one needs it.
  std::uint64_t recent_ = 0;
  ChunkList chunks_;
  std::uint64_t base_offset_ = 0;  // stream offset of the front chunk's first byte
  std::uint64_t acked_offset_ = 0;
  std::uint64_t sent_offset_ = 0;
  std::uint64_t end_offset_ = 0;
  // The chunk holding the first unsent byte, or the last chunk sent in full while no
  // later one exists: unsent() starts there rather than at the front, which may hold a
  // send window of bytes waiting for acknowledgement.
  std::size_t sent_chunk_ = 0;
  std::uint64_t sent_chunk_start_ = 0;  // stream offset of that chunk's first byte
};

// Received in-order bytes waiting for the application. Bounded by the receive window.
// Bytes are packed into chunks; while bytes wait, an emptied chunk is kept for the next
// ones, so a steady flow allocates little per packet.
class ReceiveBuffer {
 public:
  void append(const std::uint8_t* data, std::size_t size);
  // Moves up to out.size() bytes into out; returns the count.
  std::size_t take(std::span<std::uint8_t> out);
  std::size_t size() const { return size_; }
  void clear();
  // Bytes of chunk storage held, spares included.
  std::size_t held() const;

 private:
  ChunkList chunks_;
  std::size_t head_ = 0;  // first unread byte in the front chunk
  std::size_t size_ = 0;
};

}  // namespace bm::quic

/*
 * Holds a stream's bytes in chunks: sent bytes until they are acknowledged, received bytes until
 * they are read. On the sending side data passes through append, unsent, mark_sent and
 * acknowledge, and positions are stream offsets, so they stay valid when front chunks are freed.
 * Only the last chunk of a list may be partly filled, which the offset arithmetic relies on. The
 * send window grows and shrinks in acknowledge and may regain its former size in append. Nothing
 * here locks; calls must not overlap.
 */
#include "quic/stream_buffers.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace bm::quic {

std::size_t ChunkList::next_capacity(std::size_t wanted) const {
  if (!chunks_.empty()) return kFullChunk;
  // Rounds up to a power of two within the limits: 100 bytes get 512, 700 get 1024, and 20000 get
  // 16384, with the rest going to another chunk.
  return std::clamp(std::bit_ceil(std::max<std::size_t>(wanted, 1)), kSmallestChunk, kFullChunk);
}

StreamChunk& ChunkList::add(std::size_t capacity) {
  // Looking at the last spare is enough, as drop_front keeps full-size chunks only. Its size still
  // tells of its former use and is reset. The returned reference holds until the list next
  // changes, while the bytes it points to do not move.
  if (!spares_.empty() && spares_.back().capacity >= capacity) {
    spares_.back().size = 0;
    chunks_.push_back(std::move(spares_.back()));
    spares_.pop_back();
  } else {
    chunks_.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity, 0});
  }
  return chunks_.back();
}

void ChunkList::drop_front(std::size_t count) {
  // The last chunk is not kept, so dropping a lone chunk leaves no spare. Entries moved from here
  // are erased below; count must not exceed the number of chunks.
  for (std::size_t i = 0; i < count && i + 1 < chunks_.size() && spares_.size() < kSpares; ++i) {
    if (chunks_[i].capacity == kFullChunk) spares_.push_back(std::move(chunks_[i]));
  }
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(count));
}

void ChunkList::clear() {
  chunks_.clear();
  spares_.clear();
}

std::size_t ChunkList::held() const {
  std::size_t total = 0;
  for (const StreamChunk& chunk : spares_) total += chunk.capacity;
  for (const StreamChunk& chunk : chunks_) total += chunk.capacity;
  return total;
}

// capacity_ is declared before window_, so it is computed before window is moved from.
SendBuffer::SendBuffer(SendWindow window)
    : capacity_(window.budget ? std::min(window.initial, window.max) : window.max), window_(std::move(window)) {}

SendBuffer::~SendBuffer() { shrink_to_initial(); }

void SendBuffer::grow_when_drained() {
  // Both conditions must hold: a writer found the window full, and a whole window was acknowledged
  // since the last change. With a window of 64 KiB and a max of 160 KiB, the steps are 128 KiB,
  // then 160 KiB. The budget may grant less; even then the count starts over.
  if (!window_.budget || !window_limited_ || acked_offset_ - drained_from_ < capacity_) return;
  const std::uint64_t wanted = std::min(capacity_, window_.max > capacity_ ? window_.max - capacity_ : 0);
  capacity_ += window_.budget->take_up_to(wanted);
  window_limited_ = false;
  drained_from_ = acked_offset_;
}

void SendBuffer::regain_recent() {
  if (!window_.budget || capacity_ >= recent_) return;
  capacity_ += window_.budget->take_up_to(recent_ - capacity_);
  drained_from_ = acked_offset_;
}

void SendBuffer::shrink_to_initial() {
  // What a spell beyond the first window used: the window, halved while half would still
  // have held it. Spells within the first window (a lone small write between bursts)
  // leave the figure as it was.
  if (capacity_ > window_.initial) {
    // With initial 64 KiB, a window of 512 KiB and at most 100 KiB held, this goes to 256, then
    // 128, and stops because 64 would not have held 100.
    recent_ = capacity_;
    while (recent_ > window_.initial && recent_ / 2 >= busiest_) recent_ = std::max(window_.initial, recent_ / 2);
  }
  busiest_ = 0;
  if (!window_.budget || capacity_ <= window_.initial) return;
  // Everything above initial came from take_up_to, so this returns exactly what was drawn.
  window_.budget->give_back(capacity_ - window_.initial);
  capacity_ = window_.initial;
  drained_from_ = acked_offset_;
}

std::size_t SendBuffer::append(std::span<const std::uint8_t> data) {
  if (data.size() > space()) regain_recent();
  std::size_t taken = 0;
  while (taken < data.size() && space() > 0) {
    const std::size_t wanted = std::min<std::uint64_t>(data.size() - taken, space());
    // The last chunk is filled before another is added. After idling, a write of 700 bytes gets a
    // chunk of 1024; a following 400 puts 324 there and 76 in a new full-size chunk.
    if (chunks_.empty() || chunks_.back().size == chunks_.back().capacity) chunks_.add(chunks_.next_capacity(wanted));
    StreamChunk& chunk = chunks_.back();
    const std::size_t count = std::min(chunk.capacity - chunk.size, wanted);
    std::memcpy(chunk.bytes.get() + chunk.size, data.data() + taken, count);
    chunk.size += count;
    taken += count;
    end_offset_ += count;
  }
  // writer_waits_ reflects the latest call alone, whereas window_limited_ stays set until the
  // window has had its chance to grow.
  writer_waits_ = taken < data.size();
  if (writer_waits_) window_limited_ = true;
  busiest_ = std::max(busiest_, buffered());
  return taken;
}

std::size_t SendBuffer::append(PendingBytes& pending) {
  std::size_t total = 0;
  while (!pending.pieces.empty()) {
    // skip carries over between calls. With pieces of 10 and 20 bytes and room for 15, the first
    // piece is dropped, skip becomes 5, and the next call resumes at the sixth byte of the second.
    const std::span<const std::uint8_t> piece = pending.pieces.front().subspan(pending.skip);
    const std::size_t taken = append(piece);
    total += taken;
    if (taken < piece.size()) {
      pending.skip += taken;
      break;
    }
    pending.pieces = pending.pieces.subspan(1);
    pending.skip = 0;
  }
  return total;
}

std::size_t SendBuffer::unsent(ngtcp2_vec* vecs, std::size_t max_vecs, std::size_t max_bytes) const {
  std::size_t n = 0, bytes = 0;
  std::uint64_t chunk_start = sent_chunk_start_;
  const std::vector<StreamChunk>& all = chunks_.all();
  for (std::size_t i = sent_chunk_; i < all.size() && n < max_vecs && bytes < max_bytes; ++i) {
    const StreamChunk& chunk = all[i];
    std::uint64_t chunk_end = chunk_start + chunk.size;
    // False for a chunk sent in full that sent_chunk_ still points at. The skip below is nonzero
    // for the first piece at most: 300 sent of a 1000-byte chunk gives the remaining 700.
    if (chunk_end > sent_offset_) {
      std::size_t skip = sent_offset_ > chunk_start ? static_cast<std::size_t>(sent_offset_ - chunk_start) : 0;
      vecs[n].base = chunk.bytes.get() + skip;
      vecs[n].len = chunk.size - skip;
      bytes += vecs[n].len;
      ++n;
    }
    chunk_start = chunk_end;
  }
  return n;
}

// count must not exceed unsent_size(), or the unsigned difference between end and sent offsets
// would wrap.
void SendBuffer::mark_sent(std::size_t count) {
  sent_offset_ += count;
  // Past every chunk sent in full, keeping to the last one: it may still take bytes.
  const std::vector<StreamChunk>& all = chunks_.all();
  while (sent_chunk_ + 1 < all.size() && sent_chunk_start_ + all[sent_chunk_].size <= sent_offset_) {
    sent_chunk_start_ += all[sent_chunk_].size;
    ++sent_chunk_;
  }
}

void SendBuffer::acknowledge(std::uint64_t offset) {
  // A late, lower offset changes nothing, and one beyond the end counts as the end.
  acked_offset_ = std::max(acked_offset_, std::min(offset, end_offset_));
  grow_when_drained();
  if (acked_offset_ == end_offset_) {
    // Nothing left to send or resend: an idle stream holds no storage, and no more of the
    // shared budget than any stream.
    if (!writer_waits_) shrink_to_initial();
    // The list restarts empty, so the next chunk's first byte will be at end_offset_.
    chunks_.clear();
    base_offset_ = sent_chunk_start_ = end_offset_;
    sent_chunk_ = 0;
    return;
  }
  // A chunk is freed once fully acknowledged and full (a partly filled last chunk may
  // still take bytes).
  const std::vector<StreamChunk>& all = chunks_.all();
  std::size_t freed = 0;
  while (freed < all.size() && base_offset_ + all[freed].size <= acked_offset_ &&
         (freed + 1 < all.size() || all[freed].size == all[freed].capacity)) {
    base_offset_ += all[freed].size;
    ++freed;
  }
  if (freed == 0) return;
  chunks_.drop_front(freed);
  // Acknowledged bytes were sent: the freed chunks were at or before the first unsent one.
  if (sent_chunk_ >= freed) {
    // Only the index shifts; the chunk's stream offset is unaffected by freeing those before it.
    sent_chunk_ -= freed;
  } else {
    // Happens when chunk 0 was sent in full while it was the last, chunk 1 was then appended, and
    // an acknowledgement frees chunk 0: sending continues from the new front.
    sent_chunk_ = 0;
    sent_chunk_start_ = base_offset_;
  }
}

std::size_t SendBuffer::held() const { return chunks_.held(); }

void ReceiveBuffer::append(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (chunks_.empty() || chunks_.back().size == chunks_.back().capacity) chunks_.add(chunks_.next_capacity(size));
    StreamChunk& chunk = chunks_.back();
    const std::size_t count = std::min(size, chunk.capacity - chunk.size);
    std::memcpy(chunk.bytes.get() + chunk.size, data, count);
    chunk.size += count;
    size_ += count;
    data += count;
    size -= count;
  }
}

std::size_t ReceiveBuffer::take(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && size_ > 0) {
    StreamChunk& front = chunks_.front();
    const std::size_t count = std::min(out.size() - copied, front.size - head_);
    std::memcpy(out.data() + copied, front.bytes.get() + head_, count);
    copied += count;
    head_ += count;
    size_ -= count;
    if (size_ == 0) {
      // Everything read: a waiting stream holds no storage.
      clear();
    } else if (head_ == front.capacity) {
      // Bytes remain, so another chunk follows and this one was filled to capacity. The front
      // reference is invalid from here on.
      chunks_.drop_front(1);
      head_ = 0;
    }
  }
  return copied;
}

void ReceiveBuffer::clear() {
  chunks_.clear();
  // head_ is an index into the front chunk, so it has to be reset together with the list.
  head_ = size_ = 0;
}

std::size_t ReceiveBuffer::held() const { return chunks_.held(); }

}  // namespace bm::quic

#include "agent/channel/frame_codec.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <fmt/format.h>

namespace bm::agent {

void write_frame_length(std::uint32_t length, std::span<std::uint8_t, kFrameHeaderSize> out) {
  out[0] = static_cast<std::uint8_t>(length >> 24);
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
}

std::uint32_t read_frame_length(std::span<const std::uint8_t, kFrameHeaderSize> in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

Result<Frame> make_frame(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFramePayload) {
    return fail(fmt::format("frame payload of {} bytes exceeds {}", payload.size(), kMaxFramePayload));
  }
  Frame frame(kFrameHeaderSize + payload.size());
  write_frame_length(static_cast<std::uint32_t>(payload.size()),
                     std::span(frame).first<kFrameHeaderSize>());
  std::ranges::copy(payload, frame.begin() + kFrameHeaderSize);
  return frame;
}

namespace {

// Enough for every datagram of an inner session and most packets in one read.
constexpr std::size_t kFirstReassemblySize = 8192;

}  // namespace

std::span<std::uint8_t> FrameReassembly::free_space() {
  // Taken frames leave their room at the front: what is still queued moves there once
  // per read, not once per frame taken.
  if (head_ > 0) {
    std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(head_),
              bytes_.begin() + static_cast<std::ptrdiff_t>(head_ + queued_), bytes_.begin());
    head_ = 0;
  }
  std::size_t wanted = std::max(kFirstReassemblySize, bytes_.size());
  if (queued_ >= kFrameHeaderSize) {
    const std::uint32_t length = read_frame_length(std::span(bytes_).first<kFrameHeaderSize>());
    if (length <= kMaxFramePayload) wanted = std::max(wanted, kFrameHeaderSize + length);
  }
  // A read that filled all the room it was given means a busy stream: fewer, larger
  // reads. Judged by the read, not by what is still queued, since the frames a read
  // completes are taken before the next one.
  if (std::exchange(last_read_filled_, false)) wanted = std::max(wanted, 2 * bytes_.size());
  wanted = std::min(wanted, kMaxFrameSize);
  if (bytes_.size() < wanted) bytes_.resize(wanted);
  return std::span(bytes_).subspan(queued_);
}

void FrameReassembly::commit(std::size_t n) {
  assert(n <= bytes_.size() - head_ - queued_);
  queued_ += n;
  last_read_filled_ = n > 0 && head_ + queued_ == bytes_.size();
}

FramePeek FrameReassembly::peek() const {
  if (queued_ <= kFrameHeaderSize) return {};
  const std::span<const std::uint8_t> front = std::span(bytes_).subspan(head_, queued_);
  const std::uint32_t length = read_frame_length(front.first<kFrameHeaderSize>());
  if (length > kMaxFramePayload) return {FrameState::kOversized, length, {}};
  if (queued_ < kFrameHeaderSize + length) return {FrameState::kIncomplete, length, {}};
  return {FrameState::kComplete, length, front.subspan(kFrameHeaderSize, length)};
}

void FrameReassembly::pop() {
  const FramePeek front = peek();
  assert(front.state == FrameState::kComplete);
  const std::size_t taken = kFrameHeaderSize + front.length;
  queued_ -= taken;
  head_ = queued_ == 0 ? 0 : head_ + taken;
}

}  // namespace bm::agent

#pragma once
// The length-prefixed frame used on data streams, on the inner session's stream and in
// SendBuffer: 4 bytes of big-endian payload length, then the payload, back to back.
// Sans-IO: callers read into the reassembly buffer's free end and take whole frames.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "agent/channel/send_buffer.h"
#include "common/error.h"

namespace bm::agent {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxFramePayload = 65536;
inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + kMaxFramePayload;

void write_frame_length(std::uint32_t length, std::span<std::uint8_t, kFrameHeaderSize> out);
std::uint32_t read_frame_length(std::span<const std::uint8_t, kFrameHeaderSize> in);

// A whole frame around the payload; refused above kMaxFramePayload.
Result<Frame> make_frame(std::span<const std::uint8_t> payload);

enum class FrameState { kIncomplete, kComplete, kOversized };

struct FramePeek {
  FrameState state = FrameState::kIncomplete;
  // The announced payload length once a header has been examined.
  std::uint32_t length = 0;
  // The payload, valid until the next change to the buffer; set when complete.
  std::span<const std::uint8_t> payload;
};

// Holds what has been read of a stream and not yet taken, up to one largest frame plus
// its header. The buffer is sized to need: it starts small, grows to fit the front frame
// as soon as its header is there, and doubles while reads keep filling it, so an idle
// reader holds a few kilobytes instead of the largest frame.
class FrameReassembly {
 public:
  // Where the next read goes; empty only when a largest frame's worth is queued.
  std::span<std::uint8_t> free_space();
  // Counts n bytes just read into free_space().
  void commit(std::size_t n);
  std::size_t queued() const { return queued_; }

  // The front frame without removing it, so a failed hand-off can be retried.
  // A header is examined only once more than the 4 header bytes are queued.
  FramePeek peek() const;
  // Removes the front frame; call only after peek() reported it complete. Its room is
  // reclaimed by the next free_space(), so taking many frames moves no bytes.
  void pop();

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;  // where the queued bytes start
  std::size_t queued_ = 0;
  bool last_read_filled_ = false;
};

}  // namespace bm::agent

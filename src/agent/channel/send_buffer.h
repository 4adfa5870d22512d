#pragma once
// The per-session queue of outbound packets between the egress dispatcher and the
// inner stream writer. At most 256 frames wait, and the frames of all sessions together
// take no more than the agent's budget for them; further ones are dropped at the tail so
// a slow inner session never holds up capture and a stalled peer never costs memory per
// flow. A frame that waited longer than kSendBufferMaxWait is dropped when its turn
// comes: a packet that old is lost to its flow anyway, and delivering it late (after a
// stalled peer resumes) would only replay traffic the flow has given up on. Closing
// wakes the reader for good. Drops are written as they start, then once per interval
// with the count so far, naming the limit that was hit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "common/byte_budget.h"
#include "common/line_pacing.h"

namespace bm::agent {

// One length-prefixed frame holding one IPv4 packet.
using Frame = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kSendBufferLimit = 256;
// What the queued frames of all sessions may hold together (their buffers' room).
inline constexpr std::uint64_t kQueuedFramesBudget = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kSendBufferMaxWait{2000};

// The budget every session's buffer draws from unless given another.
std::shared_ptr<ByteBudget> queued_frames_budget();

using SendBufferClock = std::chrono::steady_clock::time_point (*)();

class SendBuffer {
 public:
  explicit SendBuffer(const asio::any_io_executor& executor,
                      std::shared_ptr<ByteBudget> budget = queued_frames_budget(),
                      SendBufferClock clock = &std::chrono::steady_clock::now);
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  ~SendBuffer();

  // Never waits: queues the frame, or drops it when the buffer is closed or full.
  void put(Frame frame);
  // The next frame; none once the buffer is closed. One reader at a time.
  asio::awaitable<std::optional<Frame>> get();
  // The next frame when one is waiting, without waiting; none otherwise or once closed.
  // Lets the reader send frames that queued up together in one write.
  std::optional<Frame> try_get();
  // Marks the buffer closed and wakes a waiting reader. Queued frames are never handed out.
  void close();

  std::uint64_t pending() const { return pending_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  using Queue =
      asio::experimental::concurrent_channel<void(std::error_code, Frame, std::chrono::steady_clock::time_point)>;

  void count_drop(std::uint64_t waiting);
  // The frame, unless it waited too long: then it is dropped and none is given.
  std::optional<Frame> admit(Frame frame, std::chrono::steady_clock::time_point queued);

  // Room beyond the limit for producers racing past the check.
  Queue queue_;
  std::shared_ptr<ByteBudget> budget_;
  SendBufferClock clock_;
  std::atomic<std::uint64_t> pending_{0};
  // Of the budget, what this buffer's queued frames hold; given back as they leave.
  std::atomic<std::uint64_t> charged_{0};
  std::atomic<std::uint64_t> dropped_{0};
  LinePacing drop_lines_;
  std::atomic<bool> closed_{false};
};

// "SendBuffer { tx: Queue, rx: Queue, pending: 0, dropped: 0, closed: false }"
std::string to_string(const SendBuffer& buffer);

}  // namespace bm::agent

#pragma once
// The per-session queue of outbound packets between the egress dispatcher and the
// inner stream writer. At most 256 frames wait; further ones are dropped at the tail so
// a slow inner session never holds up capture. Closing wakes the reader for good.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace bm::agent {

// One length-prefixed frame holding one IPv4 packet.
using Frame = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kSendBufferLimit = 256;

class SendBuffer {
 public:
  explicit SendBuffer(const asio::any_io_executor& executor);
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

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
  using Queue = asio::experimental::concurrent_channel<void(std::error_code, Frame)>;

  // Room beyond the limit for producers racing past the check.
  Queue queue_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
};

// "SendBuffer { tx: Queue, rx: Queue, pending: 0, dropped: 0, closed: false }"
std::string to_string(const SendBuffer& buffer);

}  // namespace bm::agent

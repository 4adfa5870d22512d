#pragma once
// The egress queue of an edge session: captured packets, each keyed and framed with its
// 4-byte big-endian length, from the capture thread to the egress dispatcher. At most
// 128 packets wait. The capture thread offers a whole capture burst at once and never
// waits (packets beyond the limit are dropped at the tail); the dispatcher is woken once
// per burst and takes every waiting packet, so a burst costs one hand-off between the
// threads, not one per packet. The capture thread closes the queue when it ends.
//
// The wake-up is a counter (or a pipe) the reader's event loop watches, written with no lock
// held: the woken loop never waits for the capture thread to let go of a lock. A wake
// through the loop's own queue, or a channel's, often made it wait so on the first
// packet of a burst: the waker holds their lock while it wakes the loop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "agent/packet/session_key.h"
#include "platform/wake_descriptors.h"

namespace bm::agent {

inline constexpr std::size_t kEgressQueueCapacity = 128;

struct EgressFrame {
  SessionKey key;
  std::vector<std::uint8_t> frame;  // length prefix and the IPv4 packet
};

class EgressQueue {
 public:
  explicit EgressQueue(const asio::any_io_executor& executor);
  ~EgressQueue();
  EgressQueue(const EgressQueue&) = delete;
  EgressQueue& operator=(const EgressQueue&) = delete;

  struct Offered {
    std::size_t accepted = 0;  // the first frames, in order; the rest were dropped
    bool closed = false;       // nothing was taken: the queue is closed
  };
  // Never waits: moves frames in while fewer than 128 wait, and wakes the reader once.
  // frames is left empty.
  Offered offer(std::vector<EgressFrame>& frames);

  // Every frame waiting now, in order, without waiting.
  std::vector<EgressFrame> take_waiting();
  // Waits until frames wait and takes them all into out (emptied first); false once the
  // queue is closed and nothing waits any more, or when the wait is cancelled.
  asio::awaitable<bool> receive(std::vector<EgressFrame>& out);

  // Frames already waiting are still handed out; later offers are refused.
  void close();
  bool is_open() const;

 private:
  mutable std::mutex mutex_;
  std::vector<EgressFrame> waiting_;
  bool closed_ = false;
  EgressQueue(const asio::any_io_executor& executor, platform::WakeDescriptors bell);
  // Rung when frames arrive in an empty queue or the queue closes: frames offered while
  // others wait add no wake-up.
  asio::posix::stream_descriptor bell_;  // the read end
  int bell_write_;
  void ring();
  // Takes every ring so far, so that only a later one wakes the reader.
  void silence();
};

inline std::shared_ptr<EgressQueue> make_egress_queue(const asio::any_io_executor& executor) {
  return std::make_shared<EgressQueue>(executor);
}

}  // namespace bm::agent

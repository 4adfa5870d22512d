#pragma once
// The queue of messages that this end sends on the control stream of one edge session.
// Every sender goes through it; the control writer is its only reader. At most 64
// messages wait; a sender waits while it is full. A send fails only once the writer has
// ended (it then never takes another message), so no sender waits for ever.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "common/stop_signal.h"

namespace bm::agent {

inline constexpr std::size_t kControlQueueCapacity = 64;

class ControlQueue {
 public:
  explicit ControlQueue(const asio::any_io_executor& executor);

  // A message and, when its sender waits for that, the signal the writer stops once the
  // message has been written (or has ended without writing it).
  struct Queued {
    std::string text;
    std::optional<StopSignal> written;
  };

  // Queues one whole message, waiting while the queue is full; false when the writer
  // has ended (before or while waiting), and the message is dropped.
  asio::awaitable<bool> send(std::string message, std::optional<StopSignal> written = std::nullopt) const;

  // For the writer: the next message, waiting while the queue is empty.
  asio::awaitable<Queued> receive() const;
  // For the writer, as it ends: every waiting and later send fails.
  void end_writer() const { state_->writer_ended.stop(); }
  bool writer_ended() const { return state_->writer_ended.stopped(); }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor)
        : channel(executor, kControlQueueCapacity), writer_ended(executor) {}
    asio::experimental::concurrent_channel<void(std::error_code, Queued)> channel;
    StopSignal writer_ended;
  };
  std::shared_ptr<State> state_;
};

}  // namespace bm::agent

#include "agent/channel/send_buffer.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/base/agent_log.h"

namespace bm::agent {

SendBuffer::SendBuffer(const asio::any_io_executor& executor) : queue_(executor, 2 * kSendBufferLimit) {}

void SendBuffer::put(Frame frame) {
  if (closed_.load()) return;
  if (pending_.load() < kSendBufferLimit) {
    pending_.fetch_add(1);
    if (queue_.try_send(std::error_code{}, std::move(frame))) return;
    pending_.fetch_sub(1);
    // Closed since the check above: dropped silently like any put after close.
    if (closed_.load()) return;
    // Otherwise only hundreds of concurrent producers get here: a tail drop.
  }
  std::uint64_t n = dropped_.fetch_add(1) + 1;
  if (n == 1 || n % 100 == 0) {
    AGENT_LOG(SendBuffer, Warn, kDirNone, "send queue full at {} packets, tail-dropped {} so far", kSendBufferLimit,
              n);
  }
}

asio::awaitable<std::optional<Frame>> SendBuffer::get() {
  if (closed_.load()) co_return std::nullopt;
  // A frame already waiting is taken on the spot: waiting on the queue always resumes
  // through the executor, a hand-off between threads per frame.
  std::optional<Frame> ready = try_get();
  if (ready || closed_.load()) co_return ready;
  auto [ec, frame] = co_await queue_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec || closed_.load()) co_return std::nullopt;
  pending_.fetch_sub(1);
  co_return std::move(frame);
}

std::optional<Frame> SendBuffer::try_get() {
  if (closed_.load()) return std::nullopt;
  std::optional<Frame> taken;
  queue_.try_receive([&taken](std::error_code ec, Frame frame) {
    if (!ec) taken = std::move(frame);
  });
  if (!taken || closed_.load()) return std::nullopt;
  pending_.fetch_sub(1);
  return taken;
}

void SendBuffer::close() {
  closed_.store(true);
  // Closing the queue wakes every waiting reader with an error and makes the frames
  // still queued unreachable; they are released with the buffer.
  queue_.close();
}

std::string to_string(const SendBuffer& buffer) {
  return fmt::format("SendBuffer {{ tx: Queue, rx: Queue, pending: {}, dropped: {}, closed: {} }}",
                     buffer.pending(), buffer.dropped(), buffer.closed());
}

}  // namespace bm::agent

#include "agent/channel/send_buffer.h"

#include <tuple>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/base/agent_log.h"

namespace bm::agent {

std::shared_ptr<ByteBudget> queued_frames_budget() {
  static const auto budget = std::make_shared<ByteBudget>(kQueuedFramesBudget);
  return budget;
}

SendBuffer::SendBuffer(const asio::any_io_executor& executor, std::shared_ptr<ByteBudget> budget,
                       SendBufferClock clock)
    : queue_(executor, 2 * kSendBufferLimit), budget_(std::move(budget)), clock_(clock) {}

SendBuffer::~SendBuffer() { budget_->give_back(charged_.load()); }

void SendBuffer::count_drop(std::uint64_t waiting) {
  std::uint64_t n = dropped_.fetch_add(1) + 1;
  if (!drop_lines_.due(clock_())) return;
  if (waiting >= kSendBufferLimit) {
    AGENT_LOG(SendBuffer, Warn, kDirNone, "send queue full at {} packets, tail-dropped {} so far", kSendBufferLimit, n);
  } else {
    AGENT_LOG(SendBuffer, Warn, kDirNone,
              "send queue held at {} packets by the agent's budget of {} bytes for queued packets, tail-dropped {} "
              "so far",
              waiting, budget_->limit(), n);
  }
}

void SendBuffer::put(Frame frame) {
  if (closed_.load()) return;
  const std::uint64_t room = frame.capacity();
  const std::uint64_t waiting = pending_.load();
  if (waiting < kSendBufferLimit && budget_->take(room)) {
    pending_.fetch_add(1);
    charged_.fetch_add(room);
    if (queue_.try_send(std::error_code{}, std::move(frame), clock_())) return;
    pending_.fetch_sub(1);
    charged_.fetch_sub(room);
    budget_->give_back(room);
    // Closed since the check above: dropped silently like any put after close.
    if (closed_.load()) return;
    // Otherwise only hundreds of concurrent producers get here: a tail drop.
  }
  count_drop(waiting);
}

std::optional<Frame> SendBuffer::admit(Frame frame, std::chrono::steady_clock::time_point queued) {
  pending_.fetch_sub(1);
  charged_.fetch_sub(frame.capacity());
  budget_->give_back(frame.capacity());
  if (clock_() - queued <= kSendBufferMaxWait) return frame;
  dropped_.fetch_add(1);
  return std::nullopt;
}

asio::awaitable<std::optional<Frame>> SendBuffer::get() {
  for (;;) {
    if (closed_.load()) co_return std::nullopt;
    // A frame already waiting is taken on the spot: waiting on the queue always resumes
    // through the executor, a hand-off between threads per frame.
    std::optional<Frame> ready = try_get();
    if (ready || closed_.load()) co_return ready;
    auto [ec, frame, queued] = co_await queue_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || closed_.load()) co_return std::nullopt;
    if (auto admitted = admit(std::move(frame), queued)) co_return admitted;
  }
}

std::optional<Frame> SendBuffer::try_get() {
  for (;;) {
    if (closed_.load()) return std::nullopt;
    std::optional<std::pair<Frame, std::chrono::steady_clock::time_point>> taken;
    queue_.try_receive([&taken](std::error_code ec, Frame frame, std::chrono::steady_clock::time_point queued) {
      if (!ec) taken.emplace(std::move(frame), queued);
    });
    if (!taken || closed_.load()) return std::nullopt;
    if (auto admitted = admit(std::move(taken->first), taken->second)) return admitted;
  }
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

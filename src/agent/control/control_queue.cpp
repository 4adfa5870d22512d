#include "agent/control/control_queue.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::agent {

ControlQueue::ControlQueue(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

asio::awaitable<bool> ControlQueue::send(std::string message, std::optional<StopSignal> written) const {
  auto state = state_;
  if (state->writer_ended.stopped()) co_return false;
  Queued queued{std::move(message), std::move(written)};
  // Room in the queue or a writer waiting: no wait, so nothing to race with the writer's
  // end. The message is moved only when it is taken.
  if (state->channel.try_send(std::error_code{}, std::move(queued))) co_return true;
  // The channel itself is never closed: closing it would strand senders that wait on a
  // full queue. A waiting send is cancelled by the writer's end instead.
  auto sent = co_await state->writer_ended.until_stopped(state->channel.async_send(
      std::error_code{}, std::move(queued), asio::experimental::as_tuple(asio::use_awaitable)));
  co_return sent && !std::get<0>(*sent);
}

asio::awaitable<ControlQueue::Queued> ControlQueue::receive() const {
  auto state = state_;
  co_return co_await state->channel.async_receive(asio::use_awaitable);
}

}  // namespace bm::agent

/*
 * Implements the one-shot handover of a stream pair and creates the two guarded maps. Sender and
 * receiver share a one-place channel, and whichever side goes away first closes it, which the
 * other sees as a failed send or an empty receive.
 */
#include "agent/channel/stream_maps.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::agent {

StreamPairSender& StreamPairSender::operator=(StreamPairSender&& other) noexcept {
  if (this != &other) {
    // Ends the wait of the old slot's receiver before that slot is replaced.
    drop();
    slot_ = std::move(other.slot_);
    sent_ = std::exchange(other.sent_, false);
  }
  return *this;
}

StreamPairSender::~StreamPairSender() { drop(); }

void StreamPairSender::drop() {
  // Closing after a send would make the delivered pair unreachable.
  if (slot_ && !sent_) slot_->close();
  slot_.reset();
}

bool StreamPairSender::send(StreamPair pair) {
  if (!slot_ || sent_) return false;
  sent_ = slot_->try_send(std::error_code{}, std::move(pair));
  return sent_;
}

StreamPairReceiver::~StreamPairReceiver() {
  // A sender that sends later finds the slot closed and drops the pair.
  if (slot_) slot_->close();
}

asio::awaitable<std::optional<StreamPair>> StreamPairReceiver::receive() {
  auto [ec, pair] = co_await slot_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // Closing the slot without a send and cancelling the wait both arrive here as an error.
  if (ec) co_return std::nullopt;
  co_return std::move(pair);
}

std::pair<StreamPairSender, StreamPairReceiver> make_stream_pair_handover(const asio::any_io_executor& executor) {
  // Room for one pair lets send() succeed before receive() is waiting, so either side may come
  // first.
  auto slot = std::make_shared<StreamPairSender::Slot>(executor, 1);
  return {StreamPairSender(slot), StreamPairReceiver(slot)};
}

PendingStreams make_pending_streams(const asio::any_io_executor& executor) {
  return make_async_guarded<std::unordered_map<std::string, StreamPair>>(executor);
}

StreamWaiters make_stream_waiters(const asio::any_io_executor& executor) {
  return make_async_guarded<std::unordered_map<std::string, StreamPairSender>>(executor);
}

}  // namespace bm::agent

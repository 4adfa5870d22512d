/*
 * Accepts the streams the edge opens, one after another, and passes each to whoever waits for it.
 * The loop wraps a stream into a pair of halves, builds its key from the stream id and awaits
 * delivery before accepting the next. Delivery looks among the waiters first and parks the pair
 * only if none is registered.
 */
#include "agent/edge/accept_bi_streams.h"

#include <asio/this_coro.hpp>

#include "agent/base/agent_log.h"
#include "agent/edge/webtransport_halves.h"

namespace bm::agent {

asio::awaitable<void> deliver_stream_pair(const std::string& key, StreamPair pair, const PendingStreams& pending,
                                          const StreamWaiters& waiters) {
  // Held until the function returns, also while the pair is parked, so no waiter can be added
  // between the failed lookup and the parking and then miss its stream.
  auto waiting = co_await waiters->lock();
  if (auto entry = waiting->find(key); entry != waiting->end()) {
    StreamPairSender sender = std::move(entry->second);
    // The entry goes before the send, so a waiter is served once; a later pair under the same key
    // is parked.
    waiting->erase(entry);
    // A waiter that has gone drops the pair, which closes its stream.
    sender.send(std::move(pair));
    co_return;
  }
  auto parked = co_await pending->lock();
  (*parked)[key] = std::move(pair);
}

asio::awaitable<void> accept_bi_streams(webtransport::Session edge, PendingStreams pending, StreamWaiters waiters,
                                        StopSignal scope) {
  AGENT_LOG(BaseWebTransport, Info, kDirNone,
            "Starting accept_bi_streams to accept incoming bidirectional "
            "streams for channel sessions");
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await scope.until_stopped(edge.accept_bi());
    // Two layers of result: an empty outer one means the scope stopped, an error inside it means
    // the accept itself failed.
    if (!accepted) co_return;
    if (!*accepted) {
      AGENT_LOG(PseudoWebTransport, Debug, kDirInitiator, "Error accepting bidirectional stream: {}",
                accepted->error().message);
      co_return;
    }
    const webtransport::Stream& stream = **accepted;
    // Both halves of a bidirectional stream carry the stream's one id.
    const std::string id = std::to_string(stream.id());
    AGENT_LOG(PseudoWebTransport, Debug, kDirInitiator,
              "Accepted bidirectional stream, send_stream_id: {}, recv_stream_id: {}", id, id);
    co_await deliver_stream_pair(stream_pair_key(id, id), wrap_stream_pair(executor, stream), pending, waiters);
    AGENT_LOG(PseudoWebTransport, Debug, kDirInitiator, "accept_bi_streams done");
  }
}

}  // namespace bm::agent

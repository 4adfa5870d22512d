#pragma once
// The edge session's task that accepts the data streams the edge opens and
// hands each to the open-channel response waiting for it, or parks it in the
// pending streams until one asks. Streams are paired by their stream pair key.
#include <asio/awaitable.hpp>

#include "agent/channel/stream_maps.h"
#include "common/stop_signal.h"
#include "webtransport/session.h"

namespace bm::agent {

// Ends when accepting fails (the session is gone) or the edge session's scope
// stops.
asio::awaitable<void> accept_bi_streams(webtransport::Session edge, PendingStreams pending, StreamWaiters waiters,
                                        StopSignal scope);

// Gives the pair to the waiter registered under key, else parks it under key (a
// pair parked there before is dropped). Lock order: waiters, then pending.
asio::awaitable<void> deliver_stream_pair(const std::string& key, StreamPair pair, const PendingStreams& pending,
                                          const StreamWaiters& waiters);

}  // namespace bm::agent

#pragma once
// The channel code's stream halves over a WebTransport stream: data streams of
// the edge session, the control stream and the streams of inner sessions.
#include <memory>

#include <asio/any_io_executor.hpp>

#include "agent/channel/stream_pair.h"
#include "webtransport/stream.h"

namespace bm::agent {

std::unique_ptr<SendStreamHalf> make_send_half(webtransport::Stream stream);
std::unique_ptr<RecvStreamHalf> make_recv_half(webtransport::Stream stream);

// Both halves of a bidirectional stream, each behind its own async mutex.
StreamPair wrap_stream_pair(const asio::any_io_executor& executor, const webtransport::Stream& stream);

}  // namespace bm::agent

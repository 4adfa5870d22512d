#pragma once
// The writer that sends a session's outbound packets to the peer end: it takes frames
// from the session's SendBuffer and writes them whole to the inner session's stream,
// counting the packet bytes sent. Frames queued together go out in one write. Ends when the buffer is closed (which cancelling the
// session does), the flag is set, or a write fails.
#include <asio/awaitable.hpp>

#include "agent/channel/channel_session.h"

namespace bm::agent {

asio::awaitable<void> run_inner_stream_writer(ChannelSession session, SharedSendHalf inner_send);

}  // namespace bm::agent

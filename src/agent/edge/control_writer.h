#pragma once
// The control writer: the one task that writes queued messages to the control stream,
// each whole under the send half's lock so messages never interleave. It ends at the
// first write failure or when the edge session's scope stops; either way the queue then
// refuses further messages.
#include <asio/awaitable.hpp>

#include "agent/channel/stream_pair.h"
#include "agent/control/control_queue.h"
#include "common/stop_signal.h"

namespace bm::agent {

asio::awaitable<void> run_control_writer(ControlQueue queue, SharedSendHalf control_stream, StopSignal scope);

}  // namespace bm::agent

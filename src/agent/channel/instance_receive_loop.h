#pragma once
// The receive loop of an inner session, the same at both ends: reads the peer's frames
// from the inner stream until the instance is cancelled, the stream ends or fails, or a
// frame is oversized, and hands each whole frame's payload on. The two ends word their
// log lines differently; each passes its own.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "agent/base/agent_log.h"
#include "agent/channel/channel_session.h"
#include "agent/channel/stream_pair.h"

namespace bm::agent {

struct ReceiveLoopWords {
  std::string_view direction;
  std::string_view cancelled;    // the loop saw the instance cancelled
  std::string_view waiting;      // before each read
  std::string_view read_failed;  // "{}": the error
  std::string_view ended;        // the peer closed the stream
  LogLevel ended_level = LogLevel::Error;
  std::string_view received;     // "{}": bytes read
  std::string_view frame_length; // "{}": each frame's announced length; empty for none
  // "{}": the queued count when too few bytes for a length are queued; empty for none.
  std::string_view header_missing;
  // After each frame is taken, "{}": the bytes still queued, then the next frame's
  // announced length (0 while it is not there); both or neither.
  std::string_view remaining;
  std::string_view next_length;
};

// Takes a whole frame's payload; false ends the loop.
using FrameHandler = std::function<asio::awaitable<bool>(std::span<const std::uint8_t> payload)>;

// Runs under the instance's cancellation: cancelling the instance ends a waiting read at once.
asio::awaitable<void> run_instance_receive_loop(SharedRecvHalf recv, const ChannelSession& session,
                                                const ReceiveLoopWords& words, FrameHandler on_frame);

}  // namespace bm::agent

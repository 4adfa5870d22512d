#pragma once
// One read from a stream half shared behind its async mutex, for the readers of a channel
// instance: waiting for the mutex and the read end early when the instance is cancelled.
// Only cancellation abandons a read, so no bytes are lost while the instance lives.
#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/channel/channel_session.h"
#include "agent/channel/frame_codec.h"
#include "agent/channel/stream_pair.h"

namespace bm::agent {

struct StreamRead {
  enum class Outcome { kCancelled, kError, kEnd, kData };
  Outcome outcome = Outcome::kCancelled;
  std::size_t bytes = 0;  // with kData, already counted in the buffer
  std::string error;      // with kError
};

// Reads into the buffer's free end. A full buffer or the end of the stream gives kEnd.
asio::awaitable<StreamRead> read_instance_stream(SharedRecvHalf half, FrameReassembly& buffer,
                                                 const ChannelSession& session);

}  // namespace bm::agent

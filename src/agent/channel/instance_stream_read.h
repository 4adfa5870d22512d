#pragma once
// One read from a stream half shared behind its async mutex, for the readers of a channel
// instance. The reader runs under the instance's cancellation (until_cancelled), which
// ends a waiting read at once; no timer is armed per read, so an idle reader costs
// nothing. Only cancellation abandons a read, so no bytes are lost while the instance lives.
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

// Reads into the buffer's free end. A full buffer or the end of the stream gives kEnd; a
// read ended by cancelling the instance (or the edge session) gives kCancelled.
asio::awaitable<StreamRead> read_instance_stream(SharedRecvHalf half, FrameReassembly& buffer,
                                                 const ChannelSession& session);

}  // namespace bm::agent

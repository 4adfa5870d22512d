#pragma once
// One read from a stream half shared behind its async mutex, limited to 5 seconds for
// waiting for the mutex and the read together, so that readers look at their session's
// cancelled flag at least that often.
#include <chrono>
#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/channel/frame_codec.h"
#include "agent/channel/stream_pair.h"

namespace bm::agent {

inline constexpr std::chrono::milliseconds kTimedReadLimit{5000};

struct TimedRead {
  enum class Outcome { kTimedOut, kError, kEnd, kData };
  Outcome outcome = Outcome::kTimedOut;
  std::size_t bytes = 0;  // with kData, already counted in the buffer
  std::string error;      // with kError
};

// Reads into the buffer's free end. A full buffer or the end of the stream gives kEnd.
asio::awaitable<TimedRead> timed_stream_read(SharedRecvHalf half, FrameReassembly& buffer,
                                             std::chrono::milliseconds limit = kTimedReadLimit);

}  // namespace bm::agent

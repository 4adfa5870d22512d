/*
 * Performs one locked read into a reassembly buffer and sorts the result into data, end, error or
 * cancellation.
 */
#include "agent/channel/instance_stream_read.h"

#include <asio/this_coro.hpp>

namespace bm::agent {

asio::awaitable<StreamRead> read_instance_stream(SharedRecvHalf half, FrameReassembly& buffer,
                                                 const ChannelSession& session) {
  std::span<std::uint8_t> space = buffer.free_space();
  // A caller that takes every whole frame between reads does not get here, since the largest frame
  // fits the buffer.
  if (space.empty()) co_return StreamRead{StreamRead::Outcome::kEnd};
  Result<std::size_t> read;
  {
    // The lock is held for the whole wait and released before the result is examined.
    auto locked = co_await half->lock();
    read = co_await (*locked)->read(space);
  }
  if (!read) {
    // A wait that cancelling ended is not a failure of the stream.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    // The flag covers the session itself, the coroutine's state a cancellation that came from
    // outside it.
    if (session.cancelled->load() || cancellation.cancelled() != asio::cancellation_type::none) {
      co_return StreamRead{StreamRead::Outcome::kCancelled};
    }
    co_return StreamRead{StreamRead::Outcome::kError, 0, read.error().message};
  }
  if (*read == 0) co_return StreamRead{StreamRead::Outcome::kEnd};
  buffer.commit(*read);
  co_return StreamRead{StreamRead::Outcome::kData, *read};
}

}  // namespace bm::agent

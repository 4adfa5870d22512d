/*
 * Reads once from a shared stream half into the reassembly buffer under a time limit and reports
 * the result as one outcome.
 */
#include "agent/channel/timed_stream_read.h"

#include "common/deadline.h"

namespace bm::agent {
namespace {

asio::awaitable<Result<std::size_t>> locked_read(SharedRecvHalf half, std::span<std::uint8_t> space) {
  // The guard stays held until the read ends, and waiting for it counts against the limit too.
  auto locked = co_await half->lock();
  co_return co_await (*locked)->read(space);
}

}  // namespace

asio::awaitable<TimedRead> timed_stream_read(SharedRecvHalf half, FrameReassembly& buffer,
                                             std::chrono::milliseconds limit) {
  std::span<std::uint8_t> space = buffer.free_space();
  if (space.empty()) co_return TimedRead{TimedRead::Outcome::kEnd};
  auto read = co_await within(limit, locked_read(std::move(half), space));
  // The outer result is empty on timeout; the inner one carries the read's own error.
  if (!read) co_return TimedRead{TimedRead::Outcome::kTimedOut};
  if (!*read) co_return TimedRead{TimedRead::Outcome::kError, 0, read->error().message};
  if (**read == 0) co_return TimedRead{TimedRead::Outcome::kEnd};
  buffer.commit(**read);
  co_return TimedRead{TimedRead::Outcome::kData, **read};
}

}  // namespace bm::agent

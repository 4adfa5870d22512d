#include "agent/channel/instance_stream_read.h"

namespace bm::agent {
namespace {

asio::awaitable<Result<std::size_t>> locked_read(SharedRecvHalf half, std::span<std::uint8_t> space) {
  auto locked = co_await half->lock();
  co_return co_await (*locked)->read(space);
}

}  // namespace

asio::awaitable<StreamRead> read_instance_stream(SharedRecvHalf half, FrameReassembly& buffer,
                                                 const ChannelSession& session) {
  std::span<std::uint8_t> space = buffer.free_space();
  if (space.empty()) co_return StreamRead{StreamRead::Outcome::kEnd};
  if (!session.cancellation) co_return StreamRead{StreamRead::Outcome::kError, 0, "the session cannot be cancelled"};
  auto read = co_await session.cancellation->until_stopped(locked_read(std::move(half), space));
  if (!read) co_return StreamRead{StreamRead::Outcome::kCancelled};
  if (!*read) co_return StreamRead{StreamRead::Outcome::kError, 0, read->error().message};
  if (**read == 0) co_return StreamRead{StreamRead::Outcome::kEnd};
  buffer.commit(**read);
  co_return StreamRead{StreamRead::Outcome::kData, **read};
}

}  // namespace bm::agent

#include "stream_splice.h"

#include <cstdint>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace bm::devedge {

namespace {

asio::awaitable<void> copy(webtransport::Stream from, webtransport::Stream to) {
  // As large as a stream's receive window: a backlog moves in one step.
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (;;) {
    auto read = co_await from.read_some(buffer);
    if (!read) {
      // Reset by the peer (or the connection went): the other side must not see a clean end.
      to.reset(kSpliceAbortCode);
      co_return;
    }
    if (*read == 0) {
      co_await to.finish();
      co_return;
    }
    if (!co_await to.write(std::span(buffer.data(), *read))) {
      from.stop_sending(kSpliceAbortCode);
      co_return;
    }
  }
}

}  // namespace

void splice_streams(const SplicedStream& a, const SplicedStream& b) {
  asio::co_spawn(a.loop, copy(a.stream, b.stream), asio::detached);
  asio::co_spawn(b.loop, copy(b.stream, a.stream), asio::detached);
}

}  // namespace bm::devedge

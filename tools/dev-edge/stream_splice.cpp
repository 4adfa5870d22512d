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
      // Reset by the peer (or the connection went, or the copy the other way stopped
      // this one): the other side must not see a clean end, and stopping its sending
      // ends the copy the other way, so both streams are let go and close.
      to.reset(kSpliceAbortCode);
      to.stop_sending(kSpliceAbortCode);
      co_return;
    }
    if (*read == 0) {
      co_await to.finish();
      co_return;
    }
    if (!co_await to.write(std::span(buffer.data(), *read))) {
      // The other side stopped reading or went: the sender is told to stop too.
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

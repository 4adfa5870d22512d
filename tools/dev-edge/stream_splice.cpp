#include "stream_splice.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include <asio/co_spawn.hpp>

#include "memory_hand_back.h"

namespace bm::devedge {

namespace {

// A copy starts small, so that an idle channel holds little, and grows while reads fill
// its buffer, up to a stream's receive window, so that a backlog moves in one step.
constexpr std::size_t kFirstBuffer = 16 * 1024;
constexpr std::size_t kLargestBuffer = 256 * 1024;

asio::awaitable<void> copy(webtransport::Stream from, webtransport::Stream to) {
  // Left uninitialised: a read only hands out the bytes it wrote.
  std::size_t size = kFirstBuffer;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  for (;;) {
    auto read = co_await from.read_some(std::span(buffer.get(), size));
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
    if (!co_await to.write(std::span(buffer.get(), *read))) {
      // The other side stopped reading or went: the sender is told to stop too.
      from.stop_sending(kSpliceAbortCode);
      co_return;
    }
    if (*read == size && size < kLargestBuffer) {
      size *= 2;
      buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
  }
}

// Starts one direction on loop; what it held is handed back once it has ended.
void start_copy(const asio::any_io_executor& loop, const webtransport::Stream& from, const webtransport::Stream& to) {
  asio::co_spawn(loop, copy(from, to), [loop](const std::exception_ptr&) { hand_back_memory_soon(loop); });
}

}  // namespace

void splice_streams(const SplicedStream& a, const SplicedStream& b) {
  start_copy(a.loop, a.stream, b.stream);
  start_copy(b.loop, b.stream, a.stream);
}

}  // namespace bm::devedge

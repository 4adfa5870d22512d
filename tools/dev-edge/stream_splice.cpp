#include "stream_splice.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "memory_hand_back.h"

namespace bm::devedge {

namespace {

// A copy starts small, so that an idle channel holds little, and grows while reads fill
// its buffer, up to a stream's receive window, so that a backlog moves in one step.
constexpr std::size_t kFirstBuffer = 16 * 1024;
constexpr std::size_t kLargestBuffer = 256 * 1024;

// Bytes read and not yet written. Empty: the sender finished, or (with an error) the
// read failed.
struct Chunk {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

// Reads into chunks that grow while reads fill them; `recycled` may hand in a spent one.
class ChunkReader {
 public:
  asio::awaitable<Result<Chunk>> read(webtransport::Stream& from, Chunk recycled) {
    Chunk chunk = recycled.capacity == size_ ? std::move(recycled) : fresh();
    auto read = co_await from.read_some(std::span(chunk.bytes.get(), size_));
    if (!read) co_return std::unexpected(read.error());
    chunk.size = *read;
    if (*read == size_ && size_ < kLargestBuffer) size_ *= 2;
    co_return chunk;
  }

 private:
  // Left uninitialised: a read only hands out the bytes it wrote.
  Chunk fresh() const { return {std::make_unique_for_overwrite<std::uint8_t[]>(size_), 0, size_}; }
  std::size_t size_ = kFirstBuffer;
};

// A read failed (reset by the peer, the connection went, or the copy the other way
// stopped this one): the other side must not see a clean end, and stopping its sending
// ends the copy the other way, so both streams are let go and close.
void pass_on_failure(webtransport::Stream& to) {
  to.reset(kSpliceAbortCode);
  to.stop_sending(kSpliceAbortCode);
}

// Both streams on one loop: each write completes in place, so the bytes leave in the
// turn that read them.
asio::awaitable<void> copy(webtransport::Stream from, webtransport::Stream to) {
  ChunkReader reader;
  Chunk chunk;
  for (;;) {
    auto read = co_await reader.read(from, std::move(chunk));
    if (!read) co_return pass_on_failure(to);
    chunk = std::move(*read);
    if (chunk.size == 0) {
      co_await to.finish();
      co_return;
    }
    if (!co_await to.write(std::span(chunk.bytes.get(), chunk.size))) {
      // The other side stopped reading or went: the sender is told to stop too.
      from.stop_sending(kSpliceAbortCode);
      co_return;
    }
  }
}

// Streams on different loops: the reader, on the loop of the stream it reads, hands
// chunks to the writer, on the loop of the stream it writes, through a queue of one
// chunk and goes on reading. A relayed chunk costs one hand-off between threads (none
// while the writer is still busy with the one before), not a hand-off there and one
// back for each write; what piled up meanwhile is written in one go. Spent chunks go
// back for reuse.
using ChunkQueue = asio::experimental::concurrent_channel<void(asio::error_code, Chunk)>;

struct Handover {
  Handover(const asio::any_io_executor& reader_loop, const asio::any_io_executor& writer_loop)
      : full(reader_loop, 1), spent(writer_loop, 1) {}
  ChunkQueue full;   // read, to be written
  ChunkQueue spent;  // written, to be read into again
};

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> read_side(webtransport::Stream from, std::shared_ptr<Handover> hand) {
  ChunkReader reader;
  for (;;) {
    Chunk recycled;
    hand->spent.try_receive([&](asio::error_code, Chunk chunk) { recycled = std::move(chunk); });
    auto read = co_await reader.read(from, std::move(recycled));
    // The error travels in order behind the chunks before it; the writer passes it on.
    asio::error_code failed = read ? asio::error_code() : asio::error::connection_reset;
    Chunk chunk = read ? std::move(*read) : Chunk{};
    const bool last = !read || chunk.size == 0;
    if (!hand->full.try_send(failed, std::move(chunk))) {
      // Closed by a writer that can no longer write: it stopped the sender already.
      auto [closed] = co_await hand->full.async_send(failed, std::move(chunk), kTuple);
      if (closed) co_return;
    }
    if (last) co_return;
  }
}

asio::awaitable<void> write_side(webtransport::Stream from, webtransport::Stream to, std::shared_ptr<Handover> hand) {
  std::vector<Chunk> batch;
  std::vector<std::span<const std::uint8_t>> pieces;
  for (;;) {
    asio::error_code failed;
    bool ended = false;
    auto take = [&](asio::error_code error, Chunk chunk) {
      if (error) {
        failed = error;
      } else if (chunk.size == 0) {
        ended = true;
      } else {
        batch.push_back(std::move(chunk));
      }
    };
    // A chunk already waiting is taken without a trip through the loop.
    if (!hand->full.try_receive(take)) {
      auto [error, chunk] = co_await hand->full.async_receive(kTuple);
      take(error, std::move(chunk));
    }
    // So is one the reader had to hold back meanwhile: both leave in one run of packets.
    while (!failed && !ended && hand->full.try_receive(take)) {
    }
    if (!batch.empty()) {
      pieces.clear();
      for (const Chunk& chunk : batch) pieces.emplace_back(chunk.bytes.get(), chunk.size);
      if (!co_await to.write_pieces(pieces)) {
        // The other side stopped reading or went: the sender is told to stop too.
        from.stop_sending(kSpliceAbortCode);
        hand->full.close();
        co_return;
      }
      for (Chunk& chunk : batch) hand->spent.try_send(asio::error_code(), std::move(chunk));
      batch.clear();
    }
    if (failed) co_return pass_on_failure(to);
    if (ended) {
      co_await to.finish();
      co_return;
    }
  }
}

// Starts one direction: its tasks run on the loops of the streams they use; what they
// held is handed back once each has ended.
void start_copy(const SplicedStream& from, const SplicedStream& to) {
  auto ended = [](const asio::any_io_executor& loop) {
    return [loop](const std::exception_ptr&) { hand_back_memory_soon(loop); };
  };
  if (from.loop == to.loop) {
    asio::co_spawn(from.loop, copy(from.stream, to.stream), ended(from.loop));
    return;
  }
  auto hand = std::make_shared<Handover>(from.loop, to.loop);
  asio::co_spawn(from.loop, read_side(from.stream, hand), ended(from.loop));
  asio::co_spawn(to.loop, write_side(from.stream, to.stream, hand), ended(to.loop));
}

}  // namespace

void splice_streams(const SplicedStream& a, const SplicedStream& b) {
  start_copy(a, b);
  start_copy(b, a);
}

}  // namespace bm::devedge

#pragma once
// The two halves of a bidirectional QUIC stream as the channel code uses them. The
// WebTransport layer implements them for data streams on the edge session and for the
// streams of inner sessions; the channel code never sees more than this.
#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "common/byte_pieces.h"
#include "common/error.h"

namespace bm::agent {

class SendStreamHalf {
 public:
  virtual ~SendStreamHalf() = default;
  virtual std::uint64_t id() const = 0;
  // Completes once every byte has been handed to the stream, or fails.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) {
    // One piece, not an array of one: this compiler loses an array's copy in a coroutine frame.
    co_return co_await write_pieces(std::span(&data, 1));
  }
  // As write_all, for the pieces back to back as one write.
  virtual asio::awaitable<Result<void>> write_pieces(BytePieces pieces) = 0;
  // Ends the stream cleanly; nothing may be written afterwards.
  virtual asio::awaitable<Result<void>> finish() = 0;
};

class RecvStreamHalf {
 public:
  virtual ~RecvStreamHalf() = default;
  virtual std::uint64_t id() const = 0;
  // Reads what is available, up to buffer.size() bytes; 0 means the peer ended the stream.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
};

}  // namespace bm::agent

#pragma once
// The two halves of a bidirectional QUIC stream as the channel code uses them. The
// WebTransport layer implements them for data streams on the edge session and for the
// streams of inner sessions; the channel code never sees more than this.
#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace bm::agent {

class SendStreamHalf {
 public:
  virtual ~SendStreamHalf() = default;
  virtual std::uint64_t id() const = 0;
  // Completes once every byte has been handed to the stream, or fails.
  virtual asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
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

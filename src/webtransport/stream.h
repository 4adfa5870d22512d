#pragma once
// A WebTransport stream of a session: a QUIC stream whose header (signal and session
// id) has already been written or read. Error codes given and seen here are the
// application's 32-bit WebTransport codes; the wire carries them mapped into HTTP/3's.
// A Stream is a shared handle; one reader and one writer may work at the same time.
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "common/byte_pieces.h"
#include "common/error.h"
#include "quic/stream.h"
#include "webtransport/bytes.h"

namespace bm::webtransport {

class Stream {
 public:
  Stream() = default;
  // Bytes already read from the QUIC stream past the header are handed out first.
  Stream(quic::Stream stream, Bytes already_read);

  std::int64_t id() const { return stream_.id(); }
  bool is_bidirectional() const { return stream_.is_bidirectional(); }
  explicit operator bool() const { return static_cast<bool>(stream_); }

  // As quic::Stream: 0 at the end of the stream.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data);
  asio::awaitable<Result<void>> write_pieces(BytePieces pieces);
  asio::awaitable<Result<void>> finish();
  void reset(std::uint32_t error_code);
  void stop_sending(std::uint32_t error_code);

  const quic::Stream& quic_stream() const { return stream_; }

 private:
  quic::Stream stream_;
  std::shared_ptr<Bytes> already_read_;
};

}  // namespace bm::webtransport

/*
 * Wraps a QUIC stream so that bytes read past the header come out first, and maps the
 * application's error codes before they reach the wire. Writing and finishing pass straight
 * through.
 */
#include "webtransport/stream.h"

#include <algorithm>

#include "webtransport/error_codes.h"

namespace bm::webtransport {

// The leftover bytes sit behind a shared pointer so that copies of this handle draw on one buffer
// and no byte is delivered twice.
Stream::Stream(quic::Stream stream, Bytes already_read)
    : stream_(std::move(stream)), already_read_(std::make_shared<Bytes>(std::move(already_read))) {
  // Dropped unfinished, the stream is reset and stopped with the application's code 0.
  if (stream_) stream_.set_abandon_code(webtransport_to_http3_error(0));
}

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
  // With 5 bytes left over and room for 3, this call gives 3 and the next gives 2, neither
  // touching the QUIC stream.
  if (already_read_ && !already_read_->empty() && !buffer.empty()) {
    const std::size_t n = std::min(buffer.size(), already_read_->size());
    std::copy_n(already_read_->begin(), n, buffer.begin());
    already_read_->erase(already_read_->begin(), already_read_->begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  co_return co_await stream_.read_some(buffer);
}

asio::awaitable<Result<void>> Stream::write(std::span<const std::uint8_t> data) {
  co_return co_await stream_.write(data);
}

asio::awaitable<Result<void>> Stream::write_pieces(BytePieces pieces) {
  co_return co_await stream_.write_pieces(pieces);
}

asio::awaitable<Result<void>> Stream::finish() { co_return co_await stream_.finish(); }

void Stream::reset(std::uint32_t error_code) { stream_.reset(webtransport_to_http3_error(error_code)); }

void Stream::stop_sending(std::uint32_t error_code) {
  stream_.stop_sending(webtransport_to_http3_error(error_code));
}

}  // namespace bm::webtransport

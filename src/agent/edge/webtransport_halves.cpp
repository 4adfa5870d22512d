/*
 * Lets the channel code write and read a WebTransport stream through its own half interfaces. Each
 * half keeps its own stream handle and forwards calls straight to it, passing results and errors
 * back unchanged. The factories hide the concrete classes behind interface pointers, and
 * wrap_stream_pair joins one of each for a bidirectional stream.
 */
#include "agent/edge/webtransport_halves.h"

namespace bm::agent {
namespace {

class WebTransportSendHalf final : public SendStreamHalf {
 public:
  explicit WebTransportSendHalf(webtransport::Stream stream) : stream_(std::move(stream)) {}
  std::uint64_t id() const override { return static_cast<std::uint64_t>(stream_.id()); }
  asio::awaitable<Result<void>> write_pieces(BytePieces pieces) override { return stream_.write_pieces(pieces); }
  asio::awaitable<Result<void>> finish() override { return stream_.finish(); }

 private:
  webtransport::Stream stream_;
};

class WebTransportRecvHalf final : public RecvStreamHalf {
 public:
  explicit WebTransportRecvHalf(webtransport::Stream stream) : stream_(std::move(stream)) {}
  std::uint64_t id() const override { return static_cast<std::uint64_t>(stream_.id()); }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    return stream_.read_some(buffer);
  }

 private:
  webtransport::Stream stream_;
};

}  // namespace

std::unique_ptr<SendStreamHalf> make_send_half(webtransport::Stream stream) {
  return std::make_unique<WebTransportSendHalf>(std::move(stream));
}

std::unique_ptr<RecvStreamHalf> make_recv_half(webtransport::Stream stream) {
  return std::make_unique<WebTransportRecvHalf>(std::move(stream));
}

// Both factories take the stream by value, so the pair owns two copies of the handle and the
// caller's object need not outlive this call.
StreamPair wrap_stream_pair(const asio::any_io_executor& executor, const webtransport::Stream& stream) {
  return StreamPair::wrap(executor, make_send_half(stream), make_recv_half(stream));
}

}  // namespace bm::agent

#pragma once
// The HTTP/3 layer of one QUIC connection, as far as WebTransport needs it: our control
// stream with our SETTINGS, the peer's control and QPACK streams, and the sorting of the
// peer's streams into request streams and the WebTransport streams of each session.
// Library-internal: applications use Client, Server and Session.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "common/error.h"
#include "quic/connection.h"
#include "webtransport/event_signal.h"
#include "webtransport/http3_frame.h"
#include "webtransport/settings.h"
#include "webtransport/stream.h"

namespace bm::webtransport {

enum class Role { kClient, kServer };

using StreamQueue = asio::experimental::concurrent_channel<void(asio::error_code, Stream)>;

// The peer's WebTransport streams of one session, waiting to be accepted.
struct SessionStreams {
  explicit SessionStreams(const asio::any_io_executor& executor);
  StreamQueue bidi;
  StreamQueue uni;
};

// A bidirectional stream the client opened for a request, with the bytes read so far.
struct RequestStream {
  quic::Stream stream;
  Bytes already_read;
};

class Http3Connection : public std::enable_shared_from_this<Http3Connection> {
 public:
  // Opens our control stream and starts reading the peer's streams.
  static asio::awaitable<Result<std::shared_ptr<Http3Connection>>> start(quic::Connection connection, Role role);

  Http3Connection(quic::Connection connection, Role role, asio::any_io_executor executor);

  quic::Connection quic() const { return connection_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // The peer's SETTINGS; fails when the connection ends before they arrive.
  asio::awaitable<Result<Settings>> peer_settings();

  // Server: the next request stream of the client; fails once the connection has ended.
  asio::awaitable<Result<RequestStream>> next_request();

  // The queues of a session's streams, made on first use; streams that arrive before
  // their session is set up wait there.
  std::shared_ptr<SessionStreams> session_streams(std::uint64_t session_id);

  // Closes the session's queues; its later streams are refused.
  void end_session(std::uint64_t session_id);

  // Opens a stream of the session and writes its header at once, so the peer sees the
  // stream even before any data is written on it.
  asio::awaitable<Result<Stream>> open_session_stream(std::uint64_t session_id, bool bidi);

  // Closes the connection with an HTTP/3 error.
  void close_with(const ProtocolError& error);

 private:
  asio::awaitable<void> accept_uni_streams();
  asio::awaitable<void> accept_bi_streams();
  asio::awaitable<void> watch_close();
  asio::awaitable<void> handle_uni_stream(quic::Stream stream);
  asio::awaitable<void> handle_bi_stream(quic::Stream stream);
  asio::awaitable<void> read_control_stream(quic::Stream stream, Bytes already_read);
  void route(std::uint64_t session_id, Stream stream, bool bidi);

  quic::Connection connection_;
  quic::Stream control_stream_;
  Role role_;
  asio::any_io_executor executor_;
  EventSignal settings_arrived_;
  asio::experimental::concurrent_channel<void(asio::error_code, RequestStream)> requests_;

  std::mutex mutex_;
  std::optional<Settings> peer_settings_;
  bool control_stream_seen_ = false;
  std::map<std::uint64_t, std::shared_ptr<SessionStreams>> sessions_;
  std::set<std::uint64_t> ended_sessions_;
};

}  // namespace bm::webtransport

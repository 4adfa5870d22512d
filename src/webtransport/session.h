#pragma once
// One established WebTransport session: streams opened by either side and the close
// of the session. A Session is a shared handle; when the last handle goes while the
// session is still open, the session ends as a close without a capsule would.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/pem.h"
#include "quic/connection.h"
#include "webtransport/capsule.h"
#include "webtransport/connect_stream.h"
#include "webtransport/stream.h"

namespace bm::webtransport {

class Http3Connection;
struct SessionState;

class Session {
 public:
  Session() = default;

  // Starts the session on its CONNECT stream once the answer has been exchanged; events
  // the reader already produced past the headers are handled first.
  static Session start(std::shared_ptr<Http3Connection> connection, quic::Stream connect_stream,
                       ConnectStreamReader reader, std::vector<ConnectStreamEvent> pending);

  // The session id: the id of its CONNECT stream.
  std::uint64_t id() const;

  // The next stream the peer opened in this session; fails once the session has ended.
  asio::awaitable<Result<Stream>> accept_bi();
  asio::awaitable<Result<Stream>> accept_uni();

  // Opens a stream and writes its header at once, so the peer sees the stream even
  // before any data is written on it.
  asio::awaitable<Result<Stream>> open_bi();
  asio::awaitable<Result<Stream>> open_uni();

  // Unreliable datagrams of the session (HTTP datagrams: the session's quarter stream id,
  // then the payload). They travel only when both endpoints' transport settings offer
  // datagrams; otherwise, or when too large, they are dropped without notice.
  void send_datagram(ByteView payload);
  // The next datagram of this session; fails once the connection has ended. One task at
  // a time.
  asio::awaitable<Result<Bytes>> receive_datagram();

  // Sends the close capsule with code and reason and ends the CONNECT stream; the
  // connection closes once the peer has ended its side too, or after a short grace.
  // Handles may go at once: the session stays until then, so the capsule still arrives.
  asio::awaitable<Result<void>> close(std::uint32_t code = 0, std::string reason = {});

  // Waits until the session has ended and says how: the code and reason of the first
  // close capsule either side sent, or code 0 with what ended the session as reason.
  asio::awaitable<SessionClose> closed();
  bool is_closed() const;

  // The certificate chain the peer presented, its own first; empty when none.
  std::vector<Der> peer_certificates() const;
  quic::Connection connection() const;

  explicit operator bool() const { return handle_ != nullptr; }

 private:
  struct Handle;
  explicit Session(std::shared_ptr<SessionState> state);
  SessionState& state() const;

  // Shared by the copies of this handle only: the session's own tasks hold its state
  // without keeping the session open.
  std::shared_ptr<Handle> handle_;
};

// Reads a CONNECT stream until its HEADERS; also gives the events read past them.
struct HeadersRead {
  HeaderFields fields;
  std::vector<ConnectStreamEvent> later_events;
};
asio::awaitable<Result<HeadersRead>> read_headers(quic::Stream& stream, ConnectStreamReader& reader,
                                                  Http3Connection& connection, Bytes already_read = {});

}  // namespace bm::webtransport

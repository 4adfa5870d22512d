#pragma once
// A WebTransport server endpoint: connections arrive, each asks for a session with an
// extended CONNECT, and the application accepts or refuses the request. A connection
// carries one session: when the session ends, its connection is closed.
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.h"
#include "quic/endpoint.h"
#include "webtransport/connect_request.h"
#include "webtransport/session.h"

namespace bm::webtransport {

class SessionRequest {
 public:
  const SessionRequestInfo& info() const { return info_; }
  std::vector<Der> peer_certificates() const;

  // Answers 200 and starts the session.
  asio::awaitable<Result<Session>> accept();
  // Answers with the given status and ends the request stream.
  asio::awaitable<Result<void>> refuse(int status);

 private:
  friend class ServerConnection;
  SessionRequest(std::shared_ptr<Http3Connection> connection, quic::Stream stream, ConnectStreamReader reader,
                 std::vector<ConnectStreamEvent> later_events, SessionRequestInfo info);

  std::shared_ptr<Http3Connection> connection_;
  quic::Stream stream_;
  ConnectStreamReader reader_;
  std::vector<ConnectStreamEvent> later_events_;
  SessionRequestInfo info_;
};

// A connection whose handshake has completed and to which we have sent our SETTINGS;
// its session request is read separately so that a slow client holds up no other.
class ServerConnection {
 public:
  // The client's next well-formed WebTransport request. Malformed requests are answered
  // 400 on the spot and skipped. Fails once the connection has ended. One task at a time.
  asio::awaitable<Result<SessionRequest>> session_request();

  quic::Connection connection() const;

 private:
  friend class Server;
  explicit ServerConnection(std::shared_ptr<Http3Connection> h3) : h3_(std::move(h3)) {}
  std::shared_ptr<Http3Connection> h3_;
};

class Server {
 public:
  static Result<std::shared_ptr<Server>> create(asio::any_io_executor executor, quic::ServerConfig config);

  // The next connection whose handshake completed; fails only once the server is closed.
  asio::awaitable<Result<ServerConnection>> accept();

  Result<asio::ip::udp::endpoint> local_endpoint() const { return endpoint_->local_endpoint(); }
  void close() { endpoint_->close(); }

 private:
  explicit Server(std::shared_ptr<quic::ServerEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::shared_ptr<quic::ServerEndpoint> endpoint_;
};

}  // namespace bm::webtransport

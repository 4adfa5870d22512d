#pragma once
// A WebTransport client endpoint: one UDP socket from which sessions are connected, each
// on a QUIC connection of its own.
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.h"
#include "quic/endpoint.h"
#include "webtransport/session.h"

namespace bm::webtransport {

struct PendingSessionState;

// A session asked for and not answered yet. Streams opened now travel right behind the
// request instead of a round trip later: the server holds them until it accepts the
// session and drops them with a session it refuses. Dropping the last handle before the
// answer closes the connection.
class PendingSession {
 public:
  PendingSession() = default;

  asio::awaitable<Result<Stream>> open_bi();
  // Waits for the server's answer: the session once it answers 2xx. Once only.
  asio::awaitable<Result<Session>> established();

 private:
  friend class Client;
  explicit PendingSession(std::shared_ptr<PendingSessionState> state) : state_(std::move(state)) {}
  std::shared_ptr<PendingSessionState> state_;
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(asio::any_io_executor executor, quic::ClientConfig config);

  // Connects to "https://host:port/path": the host goes to the resolver (as "host:port")
  // and is the TLS server name; then asks for a session with an extended CONNECT and
  // succeeds once the server answers 2xx. The origin defaults to the URL's own.
  asio::awaitable<Result<Session>> connect(std::string url, std::string origin = {});

  // As connect, but done once the request is sent, before the server answers.
  asio::awaitable<Result<PendingSession>> request(std::string url, std::string origin = {});

  Result<asio::ip::udp::endpoint> local_endpoint() const { return endpoint_->local_endpoint(); }
  void close() { endpoint_->close(); }

 private:
  explicit Client(std::shared_ptr<quic::ClientEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::shared_ptr<quic::ClientEndpoint> endpoint_;
};

}  // namespace bm::webtransport

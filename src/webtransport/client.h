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

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(asio::any_io_executor executor, quic::ClientConfig config);

  // Connects to "https://host:port/path": the host goes to the resolver (as "host:port")
  // and is the TLS server name; then asks for a session with an extended CONNECT and
  // succeeds once the server answers 2xx. The origin defaults to the URL's own.
  asio::awaitable<Result<Session>> connect(std::string url, std::string origin = {});

  Result<asio::ip::udp::endpoint> local_endpoint() const { return endpoint_->local_endpoint(); }
  void close() { endpoint_->close(); }

 private:
  explicit Client(std::shared_ptr<quic::ClientEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::shared_ptr<quic::ClientEndpoint> endpoint_;
};

}  // namespace bm::webtransport

#pragma once
// QUIC client and server endpoints on the Asio loop. Each endpoint owns one UDP socket;
// all of its connections share it and are told apart by connection ID. Every operation
// may be called from any thread; the endpoint serialises its work on a strand: the
// executor it is created with when that is a strand, else a new strand on it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/error.h"
#include "quic/connection.h"
#include "quic/tls_credentials.h"
#include "quic/transport_settings.h"

namespace bm::quic {

// Turns "host:port" into a socket address, or none when the name is unknown.
using Resolver = std::function<asio::awaitable<std::optional<asio::ip::udp::endpoint>>(std::string host_port)>;

// The unspecified IPv6 address on an ephemeral port, dual-stack (IPv4 as well).
asio::ip::udp::endpoint any_dual_stack_endpoint();

struct ClientConfig {
  asio::ip::udp::endpoint bind = any_dual_stack_endpoint();
  std::shared_ptr<const ClientCredentials> tls;
  Resolver resolver;
  TransportSettings transport;
};

struct ServerConfig {
  asio::ip::udp::endpoint bind = any_dual_stack_endpoint();
  // Lets several endpoints bind the same port (SO_REUSEPORT); the kernel spreads peers
  // over them by address, so each endpoint's work can run on a thread of its own.
  bool reuse_port = false;
  std::shared_ptr<const ServerCredentials> tls;
  TransportSettings transport;
  // When not empty, every connection opens a unidirectional stream with these bytes as
  // soon as it can send 1-RTT data, so they leave with the server's first handshake
  // flight (0.5-RTT data) and the client has them when its own handshake completes. The
  // client has not been authenticated yet then: only what any client may see belongs
  // here (HTTP/3 SETTINGS, say). The application takes the stream from the accepted
  // connection (Connection::take_first_flight_stream).
  std::vector<std::uint8_t> first_flight_uni_stream;
  // When not empty, the secret each connection ID's stateless reset token is derived
  // from. A server started again with the same secret answers a packet of a connection
  // it no longer knows with a stateless reset, which ends the connection at the client
  // at once; without one such packets are dropped and the client waits out its idle
  // time-out.
  std::string stateless_reset_secret;
};

struct EndpointCore;

class ClientEndpoint {
 public:
  // Binds the socket; fails when it cannot be bound or the configuration is incomplete.
  static Result<std::shared_ptr<ClientEndpoint>> create(asio::any_io_executor executor, ClientConfig config);
  ~ClientEndpoint();

  // Resolves "host:port" through the resolver and completes a handshake with host as
  // the TLS server name the server's certificate must carry.
  asio::awaitable<Result<Connection>> connect(std::string host, std::uint16_t port,
                                              ConnectedWhen when = ConnectedWhen::Confirmed);
  // Same, from a URL "https://host:port/..." (port 443 when absent).
  asio::awaitable<Result<Connection>> connect_url(std::string url);

  Result<asio::ip::udp::endpoint> local_endpoint() const;
  // Closes every connection and the socket.
  void close();

 private:
  ClientEndpoint(std::shared_ptr<EndpointCore> core, ClientConfig config);
  std::shared_ptr<EndpointCore> core_;
  ClientConfig config_;
};

class ServerEndpoint {
 public:
  static Result<std::shared_ptr<ServerEndpoint>> create(asio::any_io_executor executor, ServerConfig config);
  ~ServerEndpoint();

  // The next connection whose handshake completed, in order of completion. Fails once
  // the endpoint is closed. May be cancelled.
  asio::awaitable<Result<Connection>> accept();

  Result<asio::ip::udp::endpoint> local_endpoint() const;
  void close();

 private:
  explicit ServerEndpoint(std::shared_ptr<EndpointCore> core);
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace bm::quic

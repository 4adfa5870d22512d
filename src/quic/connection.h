#pragma once
// One established QUIC connection, client or server side. A Connection is a shared
// handle; the connection lives while a handle, a stream or its endpoint holds it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/error.h"
#include "common/pem.h"
#include "quic/stream.h"

namespace bm::quic {

struct ConnectionState;

// When a client's connect completes.
enum class ConnectedWhen {
  // The server has confirmed the handshake, so it has accepted our certificate: a
  // refusal fails the connect itself.
  Confirmed,
  // Our side of the handshake is done: the server is authenticated and our Finished is
  // on its way, so our first requests travel with it, half a round trip sooner. A
  // server that refuses our certificate closes the connection afterwards; operations
  // then fail with "handshake failed: ...".
  Completed,
};

// How a connection ended.
struct CloseInfo {
  enum class Kind { Application, Transport, IdleTimeout, Local, Handshake, PeerUnreachable, StatelessReset };
  Kind kind = Kind::Local;
  std::uint64_t code = 0;
  std::string reason;
  bool by_peer = false;
  // "closed by peer: application error 5 (bye)" and the like.
  std::string text() const;
};

// How many connections of this process are alive, from their set-up until their state is
// freed: a figure for leak checks.
std::size_t live_connections();

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<ConnectionState> state);

  // Opens a stream; waits while the peer's stream limit is reached. The peer sees the
  // stream as soon as it is opened, before any data is written.
  asio::awaitable<Result<Stream>> open_bi();
  asio::awaitable<Result<Stream>> open_uni();

  // The next stream opened by the peer, in the order the peer opened them. May be
  // cancelled; a stream arriving later goes to the next accept.
  asio::awaitable<Result<Stream>> accept_bi();
  asio::awaitable<Result<Stream>> accept_uni();

  // Sends an unreliable datagram (a DATAGRAM frame). Dropped without notice when the
  // peer takes no datagrams, it does not fit one packet, or too many wait to be sent.
  void send_datagram(std::vector<std::uint8_t> payload);
  // The next datagram from the peer; the oldest are dropped when the application falls
  // behind. May be cancelled.
  asio::awaitable<Result<std::vector<std::uint8_t>>> receive_datagram();

  // Closes the connection with an application error code and reason; pending and later
  // operations fail. Closing twice does nothing.
  void close(std::uint64_t error_code, std::string reason);

  // Waits until the connection has ended, by either side, and says how. Not
  // cancellable: poll is_closed() where a bounded wait is needed.
  asio::awaitable<CloseInfo> closed();
  bool is_closed() const;

  // The certificate chain the peer presented in the handshake (its own first); empty
  // when it presented none. A resumed connection keeps the chain of the handshake it
  // resumes.
  std::vector<Der> peer_certificates() const;
  // The TLS server name: the one connected to (client) or asked for (server).
  std::string server_name() const;
  std::string alpn() const;
  // True when the handshake resumed an earlier connection's session by its ticket; the
  // peer's certificates are then those it presented in that earlier handshake.
  bool resumed() const;
  asio::ip::udp::endpoint remote_endpoint() const;

  // Server: the unidirectional stream the connection opened with its first flight (see
  // ServerConfig::first_flight_uni_stream), the first time it is asked for; an empty
  // Stream afterwards, when there is none or when it has already ended.
  Stream take_first_flight_stream() const;

  // Where the connection's work runs (its endpoint's strand). Tasks that use its streams
  // a lot run best here: their operations then complete in place, with no hand-off to
  // another thread and back.
  asio::any_io_executor executor() const;

  const std::shared_ptr<ConnectionState>& state() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<ConnectionState> state_;
};

}  // namespace bm::quic

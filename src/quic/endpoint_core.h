#pragma once
// Internal: the UDP socket of an endpoint, the map from connection ID to connection,
// and batched sending. Touched only on the endpoint's strand.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "common/error.h"
#include "quic/async_op.h"
#include "quic/connection.h"
#include "quic/tls_credentials.h"
#include "quic/transport_settings.h"

namespace bm::quic {

struct ConnectionState;

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  using Strand = asio::strand<asio::any_io_executor>;

  static Result<std::shared_ptr<EndpointCore>> open(asio::any_io_executor executor,
                                                    const asio::ip::udp::endpoint& bind,
                                                    TransportSettings transport, bool reuse_port = false);
  EndpointCore(asio::any_io_executor executor, TransportSettings settings);

  Strand strand;
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint local;
  TransportSettings transport;
  std::shared_ptr<const ServerCredentials> server_tls;  // set on server endpoints only
  bool closed = false;

  std::unordered_map<std::string, std::shared_ptr<ConnectionState>> connections_by_id;
  std::deque<Connection> accepted;
  WaiterQueue<Result<Connection>> accept_waiters;
  std::vector<std::uint8_t> send_buffer;  // packets being assembled by a connection

  void start_receiving();
  void close_all();

  void register_id(const std::string& id, const std::shared_ptr<ConnectionState>& connection);
  void unregister_id(const std::string& id);
  void deliver_accepted(Connection connection);

  // Sends one datagram, or several of `segment` bytes each (the last may be shorter)
  // in one call. Returns false when the socket is full; the bytes are kept and sent
  // before anything else once it drains, and `waiting` is asked to write again then.
  bool send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size, std::size_t segment,
            const std::shared_ptr<ConnectionState>& waiting);
  bool send_blocked() const { return !blocked_sends_.empty(); }
  void wait_for_writable(const std::shared_ptr<ConnectionState>& waiting);

  // Maps an IPv4 peer address into the socket's family.
  asio::ip::udp::endpoint to_socket_family(const asio::ip::udp::endpoint& peer) const;

 private:
  void on_readable();
  void handle_datagram(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size,
                       std::vector<std::shared_ptr<ConnectionState>>& touched);
  void accept_new(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size,
                  std::vector<std::shared_ptr<ConnectionState>>& touched);
  // The number of leading bytes handed to the kernel (whole packets).
  std::size_t send_now(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                       std::size_t segment);
  void on_writable();

  struct BlockedSend {
    asio::ip::udp::endpoint to;
    std::vector<std::uint8_t> bytes;
    std::size_t segment;
  };
  std::deque<BlockedSend> blocked_sends_;
  std::vector<std::weak_ptr<ConnectionState>> waiting_writers_;
  bool gso_ = true;
  bool waiting_for_writable_ = false;
  std::vector<std::vector<std::uint8_t>> receive_buffers_;
};

}  // namespace bm::quic

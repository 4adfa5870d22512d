#pragma once
// Internal: the UDP socket of an endpoint, the map from connection ID to connection,
// batched sending and receiving, and the scope of work on its strand. Touched only on
// the endpoint's strand.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "common/error.h"
#include "common/fifo.h"
#include "quic/async_op.h"
#include "quic/connection.h"
#include "quic/tls_credentials.h"
#include "quic/transport_settings.h"

struct ngtcp2_version_cid;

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
  std::vector<std::uint8_t> first_flight_uni_stream;     // server endpoints only
  std::string stateless_reset_secret;                     // server endpoints only
  bool closed = false;

  // Looked up by a view into each received packet, without copying the ID.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnectionState>, IdHash, std::equal_to<>> connections_by_id;
  Fifo<Connection> accepted;
  WaiterQueue<Result<Connection>> accept_waiters;
  std::vector<std::uint8_t> send_buffer;  // packets being assembled by a connection

  void start_receiving();
  void close_all();

  // Every piece of work on the strand runs inside a Work scope. Completions made
  // meanwhile are held and run when the outermost scope ends, so no coroutine resumes
  // inside the QUIC library; connections that asked to write meanwhile write then, once
  // each, before the completions run (acknowledgements leave before the application's
  // work), except after a handshake completed. A scope that may not resume anybody
  // (inside an operation's initiation, or a cancellation) leaves what completed to a
  // later turn of the strand.
  class Work {
   public:
    explicit Work(EndpointCore& core, bool resume_later = false);
    // Resumed coroutines run from here; what they throw goes on to the loop.
    ~Work() noexcept(false);
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

   private:
    EndpointCore& core_;
    bool resume_later_;
  };
  // Runs `action` once the outermost Work ends (at once when none is open).
  void defer(std::move_only_function<void()> action);
  // Has the connection write its packets when the outermost Work ends.
  void want_write(const std::shared_ptr<ConnectionState>& connection);
  // For stream bytes: has the connection write with what is already due this turn,
  // else on a later turn of the strand, so that the writes of the other handlers ready
  // meanwhile share its packets and its send (in a burst of new flows each relay's few
  // bytes would otherwise leave in a packet and a system call of their own). A close
  // or a reset still writes them first.
  void want_write_soon(const std::shared_ptr<ConnectionState>& connection);
  // Has the connection serve its waiting readers when the outermost Work ends, before
  // anything is written (their flow-control credit goes out with the writes).
  void want_read(const std::shared_ptr<ConnectionState>& connection);
  // Runs `action` inside a Work: here when already on the strand, else posted to it.
  // Reads and writes asked for before happen first, as they would had they not waited for the
  // end of the work (a reset or close must not overtake them). Called in place from
  // plain functions and initiations, it resumes nobody: callers may hold locks or
  // iterators that a resumed task would trip over.
  template <class Action>
  void run(Action action) {
    run_in_work(std::move(action), true);
  }
  // Like run, for the start of an operation (a read, a write, a stream to open or
  // accept): it cannot overtake anything written, so what is waiting to be written
  // leaves after it, together with what it adds, instead of in a write of its own.
  template <class Action>
  void initiate(Action action) {
    run_in_work(std::move(action), false);
  }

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
  // Hands each refused datagram's report to the connection whose peer it went to.
  void take_refusals();
  void handle_datagram(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size);
  void accept_new(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size);
  // Server: tells the sender of a packet for a connection ID this endpoint does not know
  // that the connection is gone (a stateless reset), when it has a secret to do so.
  void send_stateless_reset(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& unknown, std::size_t size);
  // Client: a packet for no connection ID of ours may be a stateless reset from a peer;
  // its connections decide.
  void offer_to_peer_connections(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size);
  // The number of leading bytes handed to the kernel (whole packets).
  std::size_t send_now(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                       std::size_t segment);
  void on_writable();
  void finish_work(bool resume_later);
  template <class Action>
  void run_in_work(Action action, bool writes_first) {
    if (strand.running_in_this_thread()) {
      Work work(*this, true);
      read_pending();
      if (writes_first) write_now();
      action();
    } else {
      asio::post(strand, [self = shared_from_this(), action = std::move(action), writes_first]() mutable {
        Work work(*self);
        if (writes_first) self->write_now();
        action();
      });
    }
  }
  // Lets every connection that asked to write do so, but for those that wait for
  // completions still to run; false when none wrote.
  bool write_pending(bool completions_waiting = false);
  // Writes at once what waits for this turn's end or a later turn.
  void write_now();
  // Makes the writes left for a later turn due at the end of this one.
  void take_soon_writes();
  // Serves the readers of every connection that asked; false when none had asked.
  bool read_pending();

  struct BlockedSend {
    asio::ip::udp::endpoint to;
    std::vector<std::uint8_t> bytes;
    std::size_t segment;
  };
  Fifo<BlockedSend> blocked_sends_;
  std::vector<std::weak_ptr<ConnectionState>> waiting_writers_;
  bool gso_;  // segmented sends, until the kernel refuses one
  bool refusal_reports_ = false;  // the system reports refused datagrams to the socket
  bool waiting_for_writable_ = false;
  int work_depth_ = 0;
  bool finishing_ = false;
  Fifo<std::move_only_function<void()>> finished_;
  std::vector<std::shared_ptr<ConnectionState>> pending_writes_;
  std::vector<std::shared_ptr<ConnectionState>> writing_;
  std::vector<std::shared_ptr<ConnectionState>> soon_writes_;
  std::vector<std::shared_ptr<ConnectionState>> pending_reads_;
  std::vector<std::shared_ptr<ConnectionState>> reading_;
};

}  // namespace bm::quic

#pragma once
// Internal: one QUIC connection driven through the QUIC library; touched only on the
// endpoint's strand, except the fields marked as fixed once the handshake is done.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "common/fifo.h"
#include "quic/async_op.h"
#include "quic/connection.h"
#include "quic/endpoint_core.h"
#include "quic/stream_state.h"
#include "quic/tls_session.h"

namespace bm::quic {

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  explicit ConnectionState(std::shared_ptr<EndpointCore> endpoint);
  ~ConnectionState();
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // Starts a client handshake; `done` completes at the point `when` names. Cancelling
  // before then closes the connection at once.
  static void start_client(const std::shared_ptr<EndpointCore>& endpoint, const asio::ip::udp::endpoint& remote,
                           const std::string& server_name, const ClientCredentials& credentials,
                           ConnectedWhen when, Completion<Result<Connection>> done, const CancelHook& hook);
  // A server connection for a client's first Initial packet; null when it cannot be made.
  static std::shared_ptr<ConnectionState> accept(const std::shared_ptr<EndpointCore>& endpoint,
                                                 const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& header);

  void on_packet(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t size);
  // The host `reporter` refused a datagram sent to this connection's peer, of which
  // `quoted` is the start.
  void on_refusal(const asio::ip::address& reporter, std::span<const std::uint8_t> quoted);
  // Writes every packet the connection has ready, within the congestion window.
  void write_packets();
  // Writes once the endpoint's current work is done.
  void want_write();
  // For new stream bytes: writes with what is already due this turn, else on a later
  // turn, so that other handlers' bytes share the packets.
  void want_write_soon();
  // After received packets or a read: writes as want_write does, unless all there is to
  // send is the acknowledgement of a lone packet, which then waits a moment for the
  // application's answer to carry it.
  void write_or_hold_acknowledgement();
  // Hands the bytes received meanwhile to the readers waiting for them.
  void serve_readers();
  // Writes on a later turn of the strand, letting other work run first.
  void schedule_write();
  void close(std::uint64_t error_code, const std::string& reason);

  // Waits for stream credit when the peer has granted none; a cancelled wait ends.
  void open_stream(bool bidirectional, Completion<Result<Stream>> done, const CancelHook& hook);
  void accept_stream(bool bidirectional, Completion<Result<Stream>> done, const CancelHook& hook);
  void wait_closed(Completion<CloseInfo> done);
  void queue_datagram(std::vector<std::uint8_t> payload);
  void receive_datagram(Completion<Result<std::vector<std::uint8_t>>> done, const CancelHook& hook);

  // What a read can have at once (bytes, the end, an error), or nothing when it must wait.
  std::optional<Result<std::size_t>> try_read(const std::shared_ptr<StreamState>& stream,
                                              std::span<std::uint8_t> buffer);
  void stream_read(const std::shared_ptr<StreamState>& stream, std::span<std::uint8_t> buffer,
                   Completion<Result<std::size_t>> done, const CancelHook& hook);
  // Buffers as much of data as the send window takes and drops it from data; yields the
  // outcome once all is taken or the write fails, nothing when the rest must wait.
  std::optional<Result<void>> try_write(const std::shared_ptr<StreamState>& stream,
                                        PendingBytes& data);
  void stream_write(const std::shared_ptr<StreamState>& stream, PendingBytes data,
                    Completion<Result<void>> done);
  Result<void> stream_finish(const std::shared_ptr<StreamState>& stream);
  void stream_reset(const std::shared_ptr<StreamState>& stream, std::uint64_t code);
  void stream_stop_sending(const std::shared_ptr<StreamState>& stream, std::uint64_t code);
  // The application let go of the stream: what of it is still open is reset or stopped.
  void abandon_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code);

  std::shared_ptr<EndpointCore> endpoint;
  bool is_server = false;
  ngtcp2_conn* conn = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  TlsSession tls;
  asio::steady_timer timer;
  std::uint64_t timer_expiry = UINT64_MAX;  // the deadline the timer is armed for
  std::uint64_t ack_hold_until = 0;         // a held acknowledgement goes out by then (0: none held)
  std::size_t packets_since_write = 0;
  std::uint64_t packets_received = 0;
  // packets_received when the peer's host last refused one of our datagrams.
  std::optional<std::uint64_t> refused_at;
  // The keep-alive interval is shortened after a first refusal until a datagram goes out.
  bool refusal_probe_pending = false;
  bool reset_by_peer = false;  // a valid stateless reset arrived
  asio::ip::udp::endpoint remote;
  std::vector<std::string> ids;  // connection IDs routed to this connection

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  Fifo<std::int64_t> ready;  // streams with bytes or a FIN to send
  std::vector<std::shared_ptr<StreamState>> readable;  // streams with news for a waiting reader
  std::vector<std::int64_t> flow_blocked;  // waiting for the peer's flow control
  // Not yet accepted, so with no handle yet: [0] bidirectional, [1] unidirectional.
  Fifo<std::shared_ptr<StreamState>> incoming[2];
  WaiterQueue<Result<Stream>> accept_waiters[2];
  WaiterQueue<Result<Stream>> open_waiters[2];
  std::vector<Completion<CloseInfo>> close_waiters;
  Fifo<std::vector<std::uint8_t>> outgoing_datagrams;
  Fifo<std::vector<std::uint8_t>> incoming_datagrams;
  WaiterQueue<Result<std::vector<std::uint8_t>>> datagram_waiters;
  Completion<Result<Connection>> handshake_done;
  std::optional<CloseInfo> close_info;
  std::atomic<bool> closed{false};
  bool write_scheduled = false;
  bool write_wanted = false;  // set by the endpoint
  bool write_soon = false;    // set by the endpoint
  // The handshake has just completed: the first writes after it wait for the completions
  // it made, so that what the application sends at once goes with the Finished (or the
  // server's first 1-RTT packets) instead of in a datagram of its own behind them.
  bool write_after_completions = false;
  bool read_wanted = false;   // set by the endpoint
  bool handling_due = false;
  bool local_streams_granted = false;
  bool connected_at_completion = false;  // client: ConnectedWhen::Completed
  bool can_send_1rtt = false;            // the 1-RTT key to send with is installed
  bool first_flight_opened = false;
  bool wrote_after_handshake = false;  // the last handshake frames have gone out
  bool refused_resumption = false;     // resumed with a peer certificate now expired
  std::size_t streams_to_grant[2] = {0, 0};
  std::int64_t next_remote_id[2] = {-1, -1};  // lowest peer stream ID not yet handed out

  // Fixed once the handshake is done.
  std::weak_ptr<StreamState> first_flight_stream;
  std::atomic<bool> first_flight_stream_taken{false};
  std::vector<Der> peer_chain;
  std::string server_name;
  std::string alpn;
  bool resumed = false;

 private:
  Result<void> create_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
                           std::uint32_t version);
  void handle_error(int rv);
  // The stateless reset token of one of our connection IDs: derived from the endpoint's
  // secret when it has one, else random.
  bool reset_token(const ngtcp2_cid& id, std::uint8_t* token) const;
  void send_close(const ngtcp2_connection_close_error& error);
  void refuse_expired_peer();
  void terminate(CloseInfo info);
  void after_events();
  void update_timer();
  bool may_hold_acknowledgement() const;
  void arm_timer(std::uint64_t expiry);
  void set_keep_alive(std::chrono::milliseconds interval);
  void start_refusal_probe();
  void end_refusal_probe();
  void on_timer();
  void handle_expiry(std::uint64_t now);
  void add_ready(StreamState& stream);
  void add_readable(const std::shared_ptr<StreamState>& stream);
  std::shared_ptr<StreamState> find_stream(std::int64_t id);
  // The QUIC library keeps nothing more of the stream: what waits on it fails, and it
  // leaves the map.
  void drop_stream(const std::shared_ptr<StreamState>& stream);
  std::shared_ptr<StreamState> add_stream(std::int64_t id, bool local);
  std::shared_ptr<StreamState> add_stream_entry(std::int64_t id, bool local);
  // Gives the peer back the flow-control credit of bytes the application took; only
  // counts, so safe inside the library's callbacks.
  void return_credit(StreamState& stream, std::size_t count);
  // Drops the bytes waiting for the reader, returning their connection credit; safe
  // inside the library's callbacks.
  void discard_received(StreamState& stream);
  // Returns the credit and sends it, or holds it with the acknowledgement.
  void grant_read(StreamState& stream, std::size_t count);
  void handshake_finished();
  void open_first_flight_stream();

  friend struct Callbacks;
};

}  // namespace bm::quic

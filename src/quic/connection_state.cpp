#include "quic/connection_state.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "quic/clock.h"
#include "quic/refusal_quote.h"
#include "quic/stateless_reset.h"

namespace bm::quic {
namespace {

constexpr std::size_t kIdLength = 16;
// Datagrams waiting in either direction; beyond this they are dropped, as the network
// would drop them.
constexpr std::size_t kDatagramQueue = 256;
// Room a DATAGRAM frame needs in a packet besides its payload (header, frame type,
// length, packet protection).
constexpr std::size_t kDatagramOverhead = 64;
// Largest UDP payload that fits an Ethernet MTU of 1500 over IPv6 and IPv4.
constexpr std::size_t kPathMtuCeiling = 1452;
// A UDP datagram handed to the kernel in one call may not exceed this.
constexpr std::size_t kMaxSendBatch = 65000;
// How late the connection timer may fire while acknowledgements are due anyway: they
// run loss detection and let paced packets go; the timer is the backstop for when they
// stop, where the probe timeout (tens of milliseconds) is what counts.
constexpr ngtcp2_duration kTimerSlack = 5'000'000;
// How long the acknowledgement of a lone packet waits for the application's answer to
// carry it. The QUIC library acknowledges after an eighth of the round trip, or at once
// after a packet-number gap, which a lone acknowledgement from the peer leaves behind:
// on a fast path that cost an acknowledgement packet (and a timer) per packet. Held well
// inside the delay the peer was told to expect.
constexpr ngtcp2_duration kAckHold = 1'000'000;
// After a first refusal, how soon a quiet connection sends again to hear whether the
// peer's host refuses a second time, instead of a whole keep-alive interval later.
constexpr std::chrono::milliseconds kRefusalProbeDelay{1000};

std::atomic<std::size_t> live_connection_count{0};

void random_bytes(std::uint8_t* dest, std::size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, size); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kIdLength;
  random_bytes(cid.data, cid.datalen);
  return cid;
}

std::string id_text(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

ConnectionState* self(void* user_data) { return static_cast<ConnectionState*>(user_data); }

ngtcp2_path make_path(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

std::string alert_text(ngtcp2_conn* conn) {
  auto alert = static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn));
  const char* name = gnutls_alert_get_name(alert);
  return fmt::format("TLS handshake failed ({})", name ? name : "no alert");
}

}  // namespace

// The QUIC library's callbacks. They record what happened; waiting operations are
// completed by posting to their own executors, so nothing re-enters the library.
struct Callbacks {
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* state = self(user_data);
    if (state->is_server || state->connected_at_completion) state->handshake_finished();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    auto* state = self(user_data);
    if (!state->is_server && !state->connected_at_completion) state->handshake_finished();
    return 0;
  }

  static int recv_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user_data) {
    if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION) self(user_data)->can_send_1rtt = true;
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t size, void* user_data, void*) {
    auto stream = self(user_data)->find_stream(id);
    if (!stream) stream = self(user_data)->add_stream(id, false);
    if (stream->read_error) return 0;
    stream->received.append(data, size);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
    self(user_data)->add_readable(stream);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                                      void* user_data, void*) {
    auto* state = self(user_data);
    if (auto stream = state->find_stream(id)) {
      stream->send.acknowledge(offset + size);
      stream->serve_write();
      state->add_ready(*stream);
    }
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    auto* state = self(user_data);
    if (auto stream = state->find_stream(id)) {
      // Announced early because a later stream arrived first; it may have bytes queued.
      state->add_ready(*stream);
    } else {
      state->add_stream(id, false);
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
    auto* state = self(user_data);
    auto stream = state->find_stream(id);
    if (!stream) return 0;
    state->drop_stream(stream);
    // The peer may open another stream in place of this one.
    if (!ngtcp2_conn_is_local_stream(conn, id)) state->streams_to_grant[(id & 0x2) ? 1 : 0] += 1;
    return 0;
  }

  static int stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
                          void*) {
    auto* state = self(user_data);
    // A stream reset before any other frame of it arrived has no state in the QUIC library:
    // it hands the stream's credit back itself and tells nothing more (no open, no close).
    // The stream is still the peer's: it is accepted in its turn, already ended.
    const bool unknown_to_library =
        ngtcp2_conn_set_stream_user_data(conn, id, nullptr) == NGTCP2_ERR_STREAM_NOT_FOUND;
    auto stream = state->find_stream(id);
    if (!stream && unknown_to_library && !ngtcp2_conn_is_local_stream(conn, id)) stream = state->add_stream(id, false);
    if (!stream) return 0;
    stream->read_error = fmt::format("stream reset by peer (code {})", code);
    state->discard_received(*stream);
    stream->fin_received = false;
    if (unknown_to_library) {
      state->drop_stream(stream);
    } else {
      state->add_readable(stream);
    }
    return 0;
  }

  static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data)->local_streams_granted = true;
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    auto* state = self(user_data);
    if (auto stream = state->find_stream(id)) {
      stream->flow_blocked = false;
      state->add_ready(*stream);
    }
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                           void* user_data) {
    auto* state = self(user_data);
    std::vector<std::uint8_t> payload(data, data + size);
    if (!state->datagram_waiters.empty()) {
      state->datagram_waiters.pop()(std::move(payload));
      return 0;
    }
    if (state->incoming_datagrams.size() == kDatagramQueue) state->incoming_datagrams.pop_front();
    state->incoming_datagrams.push_back(std::move(payload));
    return 0;
  }

  static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) { random_bytes(dest, size); }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                                   void* user_data) {
    auto* state = self(user_data);
    cid->datalen = size;
    random_bytes(cid->data, size);
    if (!state->reset_token(*cid, token)) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto id = id_text(*cid);
    state->ids.push_back(id);
    state->endpoint->register_id(id, state->shared_from_this());
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    self(user_data)->reset_by_peer = true;
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* state = self(user_data);
    auto id = id_text(*cid);
    state->endpoint->unregister_id(id);
    std::erase(state->ids, id);
    return 0;
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.recv_tx_key = recv_tx_key;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_local_streams;
    cb.extend_max_local_streams_uni = extend_max_local_streams;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.recv_datagram = recv_datagram;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.recv_stateless_reset = recv_stateless_reset;
    return cb;
  }
};

ConnectionState::ConnectionState(std::shared_ptr<EndpointCore> owner)
    : endpoint(std::move(owner)), timer(endpoint->strand) {
  live_connection_count.fetch_add(1);
  conn_ref.user_data = this;
  conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionState*>(ref->user_data)->conn; };
}

ConnectionState::~ConnectionState() {
  if (conn) ngtcp2_conn_del(conn);
  live_connection_count.fetch_sub(1);
}

std::size_t live_connections() { return live_connection_count.load(); }

Result<void> ConnectionState::create_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                          const ngtcp2_cid* original_dcid, std::uint32_t version) {
  const TransportSettings& t = endpoint->transport;
  using std::chrono::nanoseconds;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::duration_cast<nanoseconds>(t.initial_rtt).count());
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<nanoseconds>(t.handshake_timeout).count());
  // The ceiling for path MTU discovery; packets start at the initial MTU.
  settings.max_tx_udp_payload_size = std::max<std::size_t>(t.initial_mtu, kPathMtuCeiling);
  settings.no_tx_udp_payload_size_shaping = t.initial_mtu > 1200 ? 1 : 0;
  settings.no_pmtud = t.path_mtu_discovery ? 0 : 1;
  settings.max_window = std::max(t.connection_receive_window, t.connection_receive_window_max);
  settings.max_stream_window = std::max(t.stream_receive_window, t.stream_receive_window_max);
  switch (t.congestion_control) {
    case CongestionControl::Cubic:
      settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case CongestionControl::Reno:
      settings.cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
    case CongestionControl::Bbr:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case CongestionControl::Bbr2:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
      break;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  params.initial_max_stream_data_uni = t.stream_receive_window;
  params.initial_max_data = t.connection_receive_window;
  params.max_ack_delay = static_cast<ngtcp2_duration>(std::chrono::duration_cast<nanoseconds>(t.max_ack_delay).count());
  params.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = t.max_concurrent_uni_streams;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<nanoseconds>(t.idle_timeout).count());
  params.active_connection_id_limit = 4;
  params.max_datagram_frame_size = t.max_datagram_frame_size;

  auto path = make_path(endpoint->local, remote);
  auto callbacks = Callbacks::make(is_server);
  int rv = 0;
  if (is_server) {
    params.original_dcid = *original_dcid;
    if (!reset_token(scid, params.stateless_reset_token)) return fail("cannot derive a stateless reset token");
    params.stateless_reset_token_present = 1;
    rv = ngtcp2_conn_server_new(&conn, &dcid, &scid, &path, version, &callbacks, &settings, &params, nullptr, this);
  } else {
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, version, &callbacks, &settings, &params, nullptr, this);
  }
  if (rv != 0) return fail(fmt::format("QUIC connection set-up failed: {}", ngtcp2_strerror(rv)));
  if (t.keep_alive_interval.count() > 0) set_keep_alive(t.keep_alive_interval);
  ngtcp2_conn_set_tls_native_handle(conn, tls.native());
  auto id = id_text(scid);
  ids.push_back(id);
  endpoint->register_id(id, shared_from_this());
  return {};
}

void ConnectionState::start_client(const std::shared_ptr<EndpointCore>& endpoint,
                                   const asio::ip::udp::endpoint& remote, const std::string& server_name,
                                   const ClientCredentials& credentials, ConnectedWhen when,
                                   Completion<Result<Connection>> done, const CancelHook& hook) {
  if (endpoint->closed) return complete(done, fail("endpoint closed"));
  auto state = std::make_shared<ConnectionState>(endpoint);
  state->connected_at_completion = when == ConnectedWhen::Completed;
  state->remote = endpoint->to_socket_family(remote);
  state->server_name = server_name;
  // The TLS library keeps a pointer to the name, so it must live as long as the session.
  if (auto r = state->tls.start_client(credentials.impl(), state->server_name, &state->conn_ref); !r) {
    return complete(done, std::unexpected(r.error()));
  }
  if (auto r = state->create_conn(random_cid(), random_cid(), nullptr, NGTCP2_PROTO_VER_V1); !r) {
    for (const auto& id : state->ids) endpoint->unregister_id(id);
    return complete(done, std::unexpected(r.error()));
  }
  state->handshake_done = std::move(done);
  // A caller that gives up waiting leaves nobody to use the connection: it ends now, not
  // at its handshake time-out.
  hook.set([weak = std::weak_ptr<ConnectionState>(state)] {
    if (auto cancelled = weak.lock()) cancelled->close(0, "operation cancelled");
  });
  state->write_packets();
}

std::shared_ptr<ConnectionState> ConnectionState::accept(const std::shared_ptr<EndpointCore>& endpoint,
                                                         const asio::ip::udp::endpoint& remote,
                                                         const ngtcp2_pkt_hd& header) {
  auto state = std::make_shared<ConnectionState>(endpoint);
  state->is_server = true;
  state->remote = remote;
  if (!state->tls.start_server(endpoint->server_tls->impl(), &state->conn_ref)) return nullptr;
  if (!state->create_conn(header.scid, random_cid(), &header.dcid, header.version)) {
    for (const auto& id : state->ids) endpoint->unregister_id(id);
    return nullptr;
  }
  // The client keeps using the ID it chose until it learns ours.
  auto original = id_text(header.dcid);
  state->ids.push_back(original);
  endpoint->register_id(original, state);
  return state;
}

void ConnectionState::handshake_finished() {
  // A full handshake refuses a certificate past its validity period; a resumed one
  // never looks at the certificate, which may have expired since.
  if (tls.resumed() && !tls.peer_certificate_current()) {
    refused_resumption = true;
    return;
  }
  write_after_completions = true;
  peer_chain = tls.peer_certificates();
  alpn = tls.selected_alpn();
  resumed = tls.resumed();
  if (is_server) {
    server_name = tls.requested_server_name();
    endpoint->deliver_accepted(Connection(shared_from_this()));
  } else {
    complete(handshake_done, Connection(shared_from_this()));
  }
}

void ConnectionState::open_first_flight_stream() {
  const auto& bytes = endpoint->first_flight_uni_stream;
  std::int64_t id = -1;
  // Not possible (no stream credit from the client): the application opens its stream
  // once the handshake is done, as it would without this.
  if (bytes.empty() || ngtcp2_conn_open_uni_stream(conn, &id, nullptr) != 0) return;
  auto stream = add_stream(id, true);
  // Far below any send window: all of it is taken.
  stream->send.append(bytes);
  add_ready(*stream);
  first_flight_stream = stream;
}

void ConnectionState::on_packet(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t size) {
  if (close_info) return;
  auto path = make_path(endpoint->local, from);
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &info, data, size, now_ns());
  if (rv != 0) return handle_error(rv);
  if (refused_resumption) return refuse_expired_peer();
  ++packets_since_write;
  ++packets_received;
  // The peer answers: the refusal that asked for an early probe was forged or stale.
  if (refusal_probe_pending) end_refusal_probe();
  // The client's first flight gave us the 1-RTT key: what goes on the first-flight
  // stream leaves with our answer to it.
  if (is_server && can_send_1rtt && !std::exchange(first_flight_opened, true)) open_first_flight_stream();
  after_events();
}

bool ConnectionState::reset_token(const ngtcp2_cid& id, std::uint8_t* token) const {
  if (endpoint->stateless_reset_secret.empty()) {
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return true;
  }
  auto derived = stateless_reset_token(endpoint->stateless_reset_secret, id);
  if (!derived) return false;
  std::memcpy(token, derived->data(), derived->size());
  return true;
}

void ConnectionState::on_refusal(const asio::ip::address& reporter, std::span<const std::uint8_t> quoted) {
  if (close_info) return;
  // The peer's own host, about a datagram of this connection: its quoted start carries
  // the connection ID we send to, which nobody off the path knows.
  if (reporter != remote.address()) return;
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn);
  if (!quotes_connection_id(quoted, std::span(dcid->data, dcid->datalen))) return;
  // One report could be forged, or be about a datagram lost in a restart the peer
  // survived: it counts once a second one comes with nothing heard from the peer since.
  if (refused_at == packets_received) {
    return terminate(CloseInfo{CloseInfo::Kind::PeerUnreachable, 0, "peer unreachable", false});
  }
  refused_at = packets_received;
  start_refusal_probe();
}

void ConnectionState::set_keep_alive(std::chrono::milliseconds interval) {
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count()));
}

void ConnectionState::start_refusal_probe() {
  // The library sends its keep-alive PING once the interval has passed since the last
  // packet sent or received, and never sends one again by itself when it is refused:
  // a shorter interval brings the next datagram, and so the second refusal, soon. It is
  // shortened once per first refusal, so a forged report costs one PING at most.
  const auto interval = endpoint->transport.keep_alive_interval;
  if (interval <= kRefusalProbeDelay || refusal_probe_pending) return;
  refusal_probe_pending = true;
  set_keep_alive(kRefusalProbeDelay);
  update_timer();
}

void ConnectionState::end_refusal_probe() {
  refusal_probe_pending = false;
  set_keep_alive(endpoint->transport.keep_alive_interval);
}

void ConnectionState::after_events() {
  for (int kind = 0; kind < 2; ++kind) {
    if (streams_to_grant[kind] == 0) continue;
    if (kind == 0) {
      ngtcp2_conn_extend_max_streams_bidi(conn, streams_to_grant[0]);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, streams_to_grant[1]);
    }
    streams_to_grant[kind] = 0;
  }
  if (local_streams_granted) {
    local_streams_granted = false;
    for (int kind = 0; kind < 2; ++kind) {
      while (!open_waiters[kind].empty()) {
        std::int64_t id = -1;
        int rv = kind == 0 ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr)
                           : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
        if (rv != 0) break;
        open_waiters[kind].pop()(Stream(add_stream(id, true)));
      }
    }
  }
  // Waiting readers are served once the endpoint's current work is done, so a read
  // takes every packet of a received batch instead of the first one's bytes.
  if (!readable.empty()) endpoint->want_read(shared_from_this());
}

void ConnectionState::serve_readers() {
  if (close_info) return;
  for (auto& stream : readable) {
    stream->in_readable = false;
    if (std::size_t taken = stream->serve_read(); taken > 0) grant_read(*stream, taken);
    if (stream->read_error) stream->serve_read();
  }
  readable.clear();
}

void ConnectionState::handle_error(int rv) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (reset_by_peer) return terminate(CloseInfo{CloseInfo::Kind::StatelessReset, 0, "", true});
      ngtcp2_conn_get_connection_close_error(conn, &error);
      CloseInfo info;
      info.by_peer = true;
      info.code = error.error_code;
      info.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
      info.kind = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::Application
                                                                                    : CloseInfo::Kind::Transport;
      bool tls_alert = info.kind == CloseInfo::Kind::Transport && info.code >= 0x100 && info.code < 0x200;
      if (tls_alert && info.reason.empty()) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(info.code - 0x100));
        info.reason = fmt::format("peer sent TLS alert: {}", name ? name : "unknown");
      }
      // A client whose connect is still waiting was refused during the handshake; so was
      // one told by a TLS alert (after its own Finished, it may have connected already).
      if (handshake_done || tls_alert) info.kind = CloseInfo::Kind::Handshake;
      return terminate(std::move(info));
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_IDLE_CLOSE:
      return terminate(CloseInfo{CloseInfo::Kind::IdleTimeout, 0, "idle time-out", false});
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return terminate(CloseInfo{CloseInfo::Kind::Handshake, 0, "handshake timed out", false});
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      std::string text = alert_text(conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
      send_close(error);
      return terminate(CloseInfo{CloseInfo::Kind::Handshake, 0x100u + alert, text, false});
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
      send_close(error);
      return terminate(CloseInfo{CloseInfo::Kind::Transport, error.error_code, ngtcp2_strerror(rv), false});
  }
}

void ConnectionState::refuse_expired_peer() {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  const auto alert = static_cast<std::uint8_t>(GNUTLS_A_CERTIFICATE_EXPIRED);
  ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
  send_close(error);
  terminate(CloseInfo{CloseInfo::Kind::Handshake, 0x100u + alert, "TLS handshake failed (peer certificate expired)",
                      false});
}

void ConnectionState::send_close(const ngtcp2_connection_close_error& error) {
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
  std::vector<std::uint8_t> packet(ngtcp2_conn_get_max_tx_udp_payload_size(conn));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &info, packet.data(), packet.size(), &error, now_ns());
  if (n > 0) endpoint->send(remote, packet.data(), static_cast<std::size_t>(n), 0, nullptr);
}

void ConnectionState::close(std::uint64_t error_code, const std::string& reason) {
  if (close_info) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(
      &error, error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(error);
  terminate(CloseInfo{CloseInfo::Kind::Local, error_code, reason, false});
}

void ConnectionState::terminate(CloseInfo info) {
  if (close_info) return;
  auto keep = shared_from_this();
  close_info = info;
  closed = true;
  timer.cancel();
  std::string text = info.text();
  complete(handshake_done, fail(text));
  for (int kind = 0; kind < 2; ++kind) {
    accept_waiters[kind].complete_all(fail(text));
    open_waiters[kind].complete_all(fail(text));
    incoming[kind].clear();
  }
  for (auto& [id, stream] : streams) {
    if (!stream->read_error && !(stream->fin_received)) stream->read_error = text;
    if (!stream->write_error) stream->write_error = text;
    stream->serve_read();
    stream->fail_all(text);
    stream->closed = true;
  }
  streams.clear();
  ready.clear();
  readable.clear();
  datagram_waiters.complete_all(fail(text));
  outgoing_datagrams.clear();
  for (auto& done : close_waiters) complete(done, info);
  close_waiters.clear();
  for (const auto& id : ids) endpoint->unregister_id(id);
  ids.clear();
}

void ConnectionState::want_write() {
  if (!close_info) endpoint->want_write(shared_from_this());
}

void ConnectionState::want_write_soon() {
  if (!close_info) endpoint->want_write_soon(shared_from_this());
}

bool ConnectionState::may_hold_acknowledgement() const {
  // Handshake frames, a second packet to acknowledge (a stream of data wants its sender
  // clocked), and anything of our own to send all go at once.
  return wrote_after_handshake && packets_since_write < 2 && ready.empty() && flow_blocked.empty() &&
         outgoing_datagrams.empty() && !endpoint->send_blocked();
}

void ConnectionState::write_or_hold_acknowledgement() {
  if (close_info) return;
  if (ack_hold_until != 0 && may_hold_acknowledgement()) return;
  const auto max_delay = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(endpoint->transport.max_ack_delay).count());
  // The library wants an acknowledgement sent within its delay when a packet that asks
  // for one came in since the last write; packets that ask for none (acknowledgements)
  // leave nothing to hold, and their write sends nothing unless something was lost.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  const ngtcp2_tstamp now = now_ns();
  const bool owed = ngtcp2_conn_get_expiry(conn) <= now + std::min(max_delay, stat.smoothed_rtt / 8);
  if (!owed || !may_hold_acknowledgement()) return want_write();
  ack_hold_until = now + std::min(kAckHold, max_delay / 2);
  update_timer();
}

void ConnectionState::schedule_write() {
  if (write_scheduled || close_info) return;
  write_scheduled = true;
  asio::post(endpoint->strand, [self = shared_from_this()] {
    EndpointCore::Work work(*self->endpoint);
    self->write_scheduled = false;
    self->write_packets();
  });
}

void ConnectionState::write_packets() {
  if (close_info) return;
  // Whatever acknowledgement was held goes with what is written now. A timer armed for
  // the hold is moved to the next deadline (update_timer, below) rather than left to
  // wake the thread for nothing.
  if (ack_hold_until != 0 && std::exchange(ack_hold_until, 0) == timer_expiry) timer_expiry = UINT64_MAX;
  packets_since_write = 0;
  if (endpoint->send_blocked()) return endpoint->wait_for_writable(shared_from_this());
  const std::size_t packet_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const std::size_t max_packets = std::max<std::size_t>(
      1, std::min(ngtcp2_conn_get_send_quantum(conn), kMaxSendBatch) / packet_size);
  // One buffer per endpoint, reused: the strand serialises its connections.
  std::vector<std::uint8_t>& buffer = endpoint->send_buffer;
  if (buffer.size() < max_packets * packet_size) buffer.resize(max_packets * packet_size);
  std::size_t used = 0, count = 0, segment = 0, written = 0;
  bool more_to_write = false;
  auto self_ptr = shared_from_this();
  auto flush = [&] {
    bool sent = used == 0 || endpoint->send(remote, buffer.data(), used, count > 1 ? segment : 0, self_ptr);
    used = count = segment = 0;
    return sent;
  };
  for (auto id : std::exchange(flow_blocked, {})) {
    if (auto stream = find_stream(id)) {
      stream->flow_blocked = false;
      add_ready(*stream);
    }
  }
  // Adds the packet just written at buffer[used]; false when writing must stop for now.
  auto add_packet = [&](std::size_t size) {
    if (count > 0 && size > segment) {
      // Only the last packet of a batch may be shorter: send the others first.
      std::vector<std::uint8_t> packet(buffer.begin() + static_cast<std::ptrdiff_t>(used),
                                       buffer.begin() + static_cast<std::ptrdiff_t>(used + size));
      if (!flush()) return false;
      std::copy(packet.begin(), packet.end(), buffer.begin());
    }
    if (count == 0) segment = size;
    used += size;
    ++count;
    ++written;
    bool short_packet = size < segment;
    if (short_packet || count == max_packets) {
      if (!flush()) return false;
      if (!short_packet) {
        // The send quantum is used up: let other work run, then go on.
        more_to_write = true;
        return false;
      }
    }
    return true;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_tstamp ts = now_ns();
  std::shared_ptr<StreamState> stream;
  for (;;) {
    if (!outgoing_datagrams.empty()) {
      auto& datagram = outgoing_datagrams.front();
      ngtcp2_vec vec{datagram.data(), datagram.size()};
      int accepted = 0;
      auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, nullptr, buffer.data() + used, packet_size, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, ts);
      // Taken, refused by the peer's limits, or never fitting a packet: it leaves the queue.
      if (accepted || n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT ||
          (n == 0 && datagram.size() + kDatagramOverhead > packet_size)) {
        outgoing_datagrams.pop_front();
      }
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (n < 0) {
        flush();
        return handle_error(static_cast<int>(n));
      }
      if (n == 0) break;
      if (!add_packet(static_cast<std::size_t>(n))) break;
      continue;
    }
    // The stream of the last packet is looked up again only once another is at the front.
    if (stream && (ready.empty() || ready.front() != stream->id || stream->closed)) stream.reset();
    while (!ready.empty()) {
      if (!stream) stream = find_stream(ready.front());
      if (stream && !stream->flow_blocked && stream->wants_to_send()) break;
      if (stream) stream->in_ready_queue = false;
      stream.reset();
      ready.pop_front();
    }
    ngtcp2_vec vecs[16];
    std::size_t nvecs = 0, total = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t stream_id = -1;
    if (stream) {
      stream_id = stream->id;
      nvecs = stream->send.unsent(vecs, 16, packet_size);
      for (std::size_t i = 0; i < nvecs; ++i) total += vecs[i].len;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // The FIN goes with the last bytes when they all fit in this call.
      if (stream->fin_requested && !stream->fin_sent && total == stream->send.unsent_size()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize written_data = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, nullptr, buffer.data() + used, packet_size, &written_data,
                                       flags, stream_id, vecs, nvecs, ts);
    if (stream && written_data >= 0) {
      stream->send.mark_sent(static_cast<std::size_t>(written_data));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(written_data) == total) {
        stream->fin_sent = true;
      }
      // Round robin: a stream that still has bytes goes behind the others.
      ready.pop_front();
      if (stream->wants_to_send()) {
        ready.push_back(stream->id);
      } else {
        stream->in_ready_queue = false;
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && stream) {
        // Tried again on the next pass: that is how a reset caused by the peer's
        // STOP_SENDING shows up for a stream waiting on flow control.
        stream->flow_blocked = true;
        stream->in_ready_queue = false;
        ready.pop_front();
        flow_blocked.push_back(stream->id);
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && stream) {
        stream->in_ready_queue = false;
        ready.pop_front();
        if (n == NGTCP2_ERR_STREAM_SHUT_WR && !stream->write_error) {
          // Not reset here, so the peer asked us to stop sending.
          stream->write_error = "stream stopped by peer";
          stream->fail_all(*stream->write_error);
        }
        continue;
      }
      flush();
      return handle_error(static_cast<int>(n));
    }
    if (n == 0) break;
    if (!add_packet(static_cast<std::size_t>(n))) break;
  }
  flush();
  if (ngtcp2_conn_get_handshake_completed(conn)) wrote_after_handshake = true;
  // Whatever went out is the probe: the peer's host refuses it too if the peer is gone.
  if (refusal_probe_pending && written > 0) end_refusal_probe();
  // Pacing from the first packet would spread the handshake flights over the initial
  // round-trip estimate; it starts once the handshake is done. The next slot counts from
  // the end of this burst, not its start, so it does not lie in the past already. A
  // burst that sent all there was sets no slot: it would only wake the thread to find
  // nothing to send.
  const bool left_to_send = more_to_write || !ready.empty() || !outgoing_datagrams.empty();
  if (endpoint->transport.pacing && ngtcp2_conn_get_handshake_completed(conn) && left_to_send) {
    ngtcp2_conn_update_pkt_tx_time(conn, now_ns());
  }
  update_timer();
  if (more_to_write) schedule_write();
}

void ConnectionState::update_timer() {
  if (close_info) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  ngtcp2_tstamp now = now_ns();
  if (ack_hold_until != 0) {
    // The library's acknowledgement deadline, and whatever else falls due meanwhile,
    // waits for the held acknowledgement: at most the hold.
    expiry = ack_hold_until;
  } else if (expiry <= now && !handling_due) {
    // Due already (a pacing slot a write of acknowledgements set to now, say): handled
    // here, once, rather than by a timer that would fire at once.
    handling_due = true;
    handle_expiry(now);
    handling_due = false;
    return;
  }
  if (expiry != UINT64_MAX && ack_hold_until == 0) {
    // While packets are in flight their acknowledgements make the connection write again
    // soon; the timer then only backs them up and need not fire for the next pacing
    // slot or a loss check a few microseconds away.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn, &stat);
    if (stat.bytes_in_flight > 0) expiry = std::max<ngtcp2_tstamp>(expiry, now + kTimerSlack);
  }
  // Re-arming costs system calls, and the deadline moves with nearly every packet: the
  // timer is re-armed only when the deadline comes earlier. A later one is left to the
  // wait already pending, which finds it not yet due and waits again.
  if (expiry >= timer_expiry) return;
  arm_timer(expiry);
}

void ConnectionState::arm_timer(std::uint64_t expiry) {
  timer_expiry = expiry;
  timer.expires_at(steady_time(expiry));
  timer.async_wait([weak = weak_from_this(), expiry](const std::error_code& ec) {
    if (ec) return;
    auto state = weak.lock();
    if (!state || state->timer_expiry != expiry) return;
    EndpointCore::Work work(*state->endpoint);
    state->timer_expiry = UINT64_MAX;
    state->on_timer();
  });
}

void ConnectionState::on_timer() {
  if (close_info) return;
  ngtcp2_tstamp now = now_ns();
  if (ack_hold_until != 0) {
    if (ack_hold_until > now) return arm_timer(ack_hold_until);
    // Nobody answered in time: the acknowledgement goes alone, with anything else due
    // (the write ends by handling what the library has due).
    return write_packets();
  }
  if (ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn); expiry > now) {
    if (expiry != UINT64_MAX) arm_timer(expiry);
    return;
  }
  handle_expiry(now);
}

void ConnectionState::handle_expiry(std::uint64_t now) {
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv != 0) return handle_error(rv);
  after_events();
  write_packets();
}

void ConnectionState::drop_stream(const std::shared_ptr<StreamState>& stream) {
  stream->closed = true;
  if (stream->can_receive() && !stream->fin_received && !stream->read_error) stream->read_error = "stream closed";
  if (stream->can_send() && !stream->fin_sent && !stream->write_error) stream->write_error = "stream closed";
  // The library closes a stream once its last bytes arrived, not once they are read: a
  // waiting reader takes them here, and their connection credit must go back as for any
  // read, or the peer's sending window shrinks for good. Written later: this runs
  // inside the library's callbacks.
  if (std::size_t taken = stream->serve_read(); taken > 0) {
    return_credit(*stream, taken);
    want_write();
  }
  stream->fail_all("stream closed");
  streams.erase(stream->id);
}

std::shared_ptr<StreamState> ConnectionState::find_stream(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

std::shared_ptr<StreamState> ConnectionState::add_stream(std::int64_t id, bool local) {
  if (!local) {
    // Opening a stream opens every lower one of its kind: hand them out first, so the
    // application accepts streams in the order the peer opened them.
    std::int64_t& next = next_remote_id[(id & 0x2) ? 1 : 0];
    if (next < 0) next = (id & 0x3);
    for (; next < id; next += 4) {
      if (!find_stream(next)) add_stream_entry(next, false);
    }
    next = std::max(next, id + 4);
  }
  return add_stream_entry(id, local);
}

std::shared_ptr<StreamState> ConnectionState::add_stream_entry(std::int64_t id, bool local) {
  const TransportSettings& t = endpoint->transport;
  auto stream = std::make_shared<StreamState>(shared_from_this(), id, local,
                                              SendWindow{t.initial_send_window, t.send_window, t.send_budget});
  streams.emplace(id, stream);
  if (!local) {
    int kind = stream->bidirectional() ? 0 : 1;
    if (!accept_waiters[kind].empty()) {
      accept_waiters[kind].pop()(Stream(stream));
    } else {
      incoming[kind].emplace_back(stream);
    }
  }
  return stream;
}

void ConnectionState::add_readable(const std::shared_ptr<StreamState>& stream) {
  if (stream->in_readable || !stream->read_done) return;
  stream->in_readable = true;
  readable.push_back(stream);
}

void ConnectionState::add_ready(StreamState& stream) {
  if (stream.in_ready_queue || stream.flow_blocked || !stream.wants_to_send()) return;
  stream.in_ready_queue = true;
  ready.push_back(stream.id);
}

void ConnectionState::return_credit(StreamState& stream, std::size_t count) {
  if (!stream.closed) ngtcp2_conn_extend_max_stream_offset(conn, stream.id, count);
  ngtcp2_conn_extend_max_offset(conn, count);
}

void ConnectionState::discard_received(StreamState& stream) {
  // The library counts these bytes as handed over: thrown away unread, they give their
  // connection credit back as read ones do. The stream's own window no longer matters.
  if (const std::size_t count = stream.received.size(); count > 0) {
    ngtcp2_conn_extend_max_offset(conn, count);
    want_write();
  }
  stream.received.clear();
}

void ConnectionState::grant_read(StreamState& stream, std::size_t count) {
  return_credit(stream, count);
  // Flow-control credit is sent once half a window is used up: until then the
  // acknowledgement may wait for an answer as well.
  write_or_hold_acknowledgement();
}

void ConnectionState::open_stream(bool bidirectional, Completion<Result<Stream>> done, const CancelHook& hook) {
  if (close_info) return complete(done, fail(close_info->text()));
  int kind = bidirectional ? 0 : 1;
  if (open_waiters[kind].empty()) {
    std::int64_t id = -1;
    int rv = bidirectional ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr)
                           : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
    if (rv == 0) return complete(done, Stream(add_stream(id, true)));
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return complete(done, fail(ngtcp2_strerror(rv)));
  }
  open_waiters[kind].push(std::move(done), hook, fail("operation cancelled"));
}

void ConnectionState::accept_stream(bool bidirectional, Completion<Result<Stream>> done, const CancelHook& hook) {
  if (close_info) return complete(done, fail(close_info->text()));
  int kind = bidirectional ? 0 : 1;
  if (!incoming[kind].empty()) {
    Stream stream(std::move(incoming[kind].front()));
    incoming[kind].pop_front();
    return complete(done, std::move(stream));
  }
  accept_waiters[kind].push(std::move(done), hook, fail("operation cancelled"));
}

void ConnectionState::queue_datagram(std::vector<std::uint8_t> payload) {
  if (close_info || outgoing_datagrams.size() == kDatagramQueue) return;
  outgoing_datagrams.push_back(std::move(payload));
  want_write();
}

void ConnectionState::receive_datagram(Completion<Result<std::vector<std::uint8_t>>> done, const CancelHook& hook) {
  if (close_info) return complete(done, fail(close_info->text()));
  if (!incoming_datagrams.empty()) {
    auto payload = std::move(incoming_datagrams.front());
    incoming_datagrams.pop_front();
    return complete(done, std::move(payload));
  }
  datagram_waiters.push(std::move(done), hook, fail("operation cancelled"));
}

void ConnectionState::wait_closed(Completion<CloseInfo> done) {
  if (close_info) return complete(done, *close_info);
  close_waiters.push_back(std::move(done));
}

std::optional<Result<std::size_t>> ConnectionState::try_read(const std::shared_ptr<StreamState>& stream,
                                                            std::span<std::uint8_t> buffer) {
  if (!stream->can_receive()) return fail("stream has no receiving side");
  if (stream->read_done) return std::nullopt;  // a read already waits (not allowed): queue behind it
  auto now = stream->read_now(buffer);
  if (now && *now && **now > 0 && !close_info) grant_read(*stream, **now);
  return now;
}

void ConnectionState::stream_read(const std::shared_ptr<StreamState>& stream, std::span<std::uint8_t> buffer,
                                  Completion<Result<std::size_t>> done, const CancelHook& hook) {
  if (!stream->can_receive()) return complete(done, fail("stream has no receiving side"));
  stream->read_target = buffer;
  stream->read_done = std::move(done);
  // Bytes that arrive after a cancelled read stay buffered for the next one.
  hook.set([weak = std::weak_ptr<StreamState>(stream)] {
    if (auto waiting = weak.lock()) complete(waiting->read_done, fail("operation cancelled"));
  });
  if (std::size_t taken = stream->serve_read(); taken > 0 && !close_info) grant_read(*stream, taken);
}

std::optional<Result<void>> ConnectionState::try_write(const std::shared_ptr<StreamState>& stream,
                                                       PendingBytes& data) {
  if (!stream->can_send()) return fail("stream has no sending side");
  if (stream->write_error) return fail(*stream->write_error);
  if (stream->fin_requested) return fail("stream already finished");
  if (stream->write_done) return std::nullopt;  // a write already waits: keep the order
  if (stream->send.append(data) > 0) {
    add_ready(*stream);
    want_write_soon();
  }
  if (data.empty()) return Result<void>{};
  return std::nullopt;
}

void ConnectionState::stream_write(const std::shared_ptr<StreamState>& stream, PendingBytes data,
                                   Completion<Result<void>> done) {
  if (auto now = try_write(stream, data)) return complete(done, std::move(*now));
  stream->write_rest = data;
  stream->write_done = std::move(done);
}

Result<void> ConnectionState::stream_finish(const std::shared_ptr<StreamState>& stream) {
  if (!stream->can_send()) return fail("stream has no sending side");
  if (stream->write_error) return fail(*stream->write_error);
  stream->fin_requested = true;
  add_ready(*stream);
  want_write_soon();
  return {};
}

void ConnectionState::stream_reset(const std::shared_ptr<StreamState>& stream, std::uint64_t code) {
  if (!stream->can_send() || stream->write_error) return;
  stream->write_error = fmt::format("stream reset (code {})", code);
  stream->fail_all(*stream->write_error);
  if (!stream->closed && !close_info) {
    ngtcp2_conn_shutdown_stream_write(conn, stream->id, code);
    want_write();
  }
}

void ConnectionState::abandon_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code) {
  // A reset rather than a finish: bytes written but not yet taken by the peer must not
  // keep the stream open when the peer stopped reading, and the peer must not take a
  // dropped stream for one that ended cleanly.
  if (!stream->fin_requested) stream_reset(stream, code);
  if (!stream->fin_received) {
    stream_stop_sending(stream, code);
  } else {
    // Its end has arrived, so there is nothing to stop: what is left unread goes.
    discard_received(*stream);
  }
}

void ConnectionState::stream_stop_sending(const std::shared_ptr<StreamState>& stream, std::uint64_t code) {
  if (!stream->can_receive() || stream->read_error) return;
  stream->read_error = fmt::format("reading stopped (code {})", code);
  discard_received(*stream);
  stream->serve_read();
  if (!stream->closed && !close_info) {
    ngtcp2_conn_shutdown_stream_read(conn, stream->id, code);
    want_write();
  }
}

}  // namespace bm::quic

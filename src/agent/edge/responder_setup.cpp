/*
 * Sets up and runs the responder end of a channel instance. An open-channel request is checked
 * against the channel's authorization, gets a data stream and a relay socket, and is filed in the
 * sessions map under the relay port before the answer goes out. The inner session that later
 * arrives from that port is matched to the entry, and its peer certificate is checked. Its first
 * usable packet moves the entry to the flow's own key, after which authorized packets are injected
 * locally. When the inner session ends, the instance is cancelled and removed.
 */
#include "agent/edge/responder_setup.h"

#include <chrono>
#include <optional>
#include <sstream>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/base/agent_log.h"
#include "agent/channel/data_stream_relay.h"
#include "agent/channel/inner_stream_writer.h"
#include "agent/channel/instance_receive_loop.h"
#include "agent/channel/packet_checks.h"
#include "agent/control/control_protocol.h"
#include "agent/edge/instance_relay.h"
#include "agent/edge/webtransport_halves.h"
#include "agent/model/debug_text.h"
#include "agent/packet/ipv4_packet.h"
#include "agent/packet/packet_injection.h"
#include "agent/tls/tls_configs.h"
#include "common/deadline.h"

namespace bm::agent {
namespace {

using Clock = std::chrono::system_clock;

enum class EndRole { Initiator, Responder };

// The role only chooses the log text; the lookup is the same for both ends. The result is empty
// when the mapper has no IPv4 address for the end.
std::optional<Ipv4Address> pseudo_address(const ChannelMapper& mapper, const std::string& end_uuid, EndRole role) {
  auto address = mapper.get_pseudo_ip_address_from_end_uuid(end_uuid);
  const bool initiator = role == EndRole::Initiator;
  if (address && initiator) {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Initiator Pseudo IPv4 Address: {}", address->to_string());
  } else if (address) {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Responder Pseudo IPv4 Address: {}", address->to_string());
  } else if (initiator) {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Initiator Pseudo IP Address is not IPv4");
  } else {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Responder Pseudo IP Address is not IPv4");
  }
  return address;
}

// Why the inner session may not carry a channel instance, or none when it may: it must
// come from 127.0.0.1 at the port of an instance's UDP relay socket, and its certificate
// must name the initiator of that instance's channel.
struct PeerCheck {
  // Callers test this field for acceptance; rejection is only text for the log.
  std::optional<ChannelSession> pending;  // the instance's session, when accepted
  std::string rejection;
};

asio::awaitable<PeerCheck> verify_inner_session_peer(const EdgeSessionHandles& handles,
                                                     const webtransport::Session& inner) {
  // The inner session reaches the server through the instance's relay socket, so its remote port
  // identifies the instance.
  const auto remote = inner.connection().remote_endpoint();
  const auto remote_address = remote.address();
  const bool from_loopback = remote_address.is_v4()
                                 ? remote_address.to_v4() == asio::ip::address_v4::loopback()
                                 : remote_address.to_v6().is_v4_mapped() &&
                                       asio::ip::make_address_v4(asio::ip::v4_mapped, remote_address.to_v6()) ==
                                           asio::ip::address_v4::loopback();
  std::optional<ChannelSession> pending;
  // The map is locked for this statement only. The entry stays filed under the relay port until
  // rekey takes it, so it may disappear between this check and the first packet.
  if (from_loopback) pending = (co_await handles.sessions->lock())->find(SessionKey::relay_port(remote.port()));
  if (!pending) co_return PeerCheck{std::nullopt, "no pending channel session for this connection"};
  std::string channel = pending->channel_uuid.value_or("");
  auto authorization = handles.mapper.get_channel_authorization_by_uuid(channel);
  if (!authorization) co_return PeerCheck{std::nullopt, fmt::format("no channel authorization for channel {}", channel)};
  // The loopback address and port only show which relay socket the connection came through. The
  // certificate is what ties the peer to the initiator named in the channel's authorization.
  auto names = peer_certificate_dns_names(inner.connection());
  if (!peer_is_expected_end(names, authorization->initiator_end_uuid)) {
    co_return PeerCheck{std::nullopt, fmt::format("peer certificate [{}] is not the initiator End {} of channel {}",
                                                  fmt::join(names, ", "), authorization->initiator_end_uuid, channel)};
  }
  co_return PeerCheck{std::move(pending), {}};
}

// The key a first packet files the session under: the key the egress path gives the
// local program's replies, so they find this session. None when the packet cannot start
// the flow (it is dropped and the next one is looked at).
std::optional<SessionKey> final_key_for_first_packet(std::span<const std::uint8_t> packet,
                                                     const ChannelSession& session,
                                                     const Ipv4Address& loopback) {
  AGENT_LOG(PseudoWebTransport, Info, kDirResponder,
            "First packet received from pseudo webtransport client (at responder side, setting up channel session");
  if (!is_ipv4(packet)) {
    AGENT_LOG(PseudoWebTransport, Warn, kDirResponder, "INGRESS HANDLING: Not an IPv4 packet, dropping...");
    return std::nullopt;
  }
  auto view = inspect_ipv4(packet);
  // ICMP has no ports, so only TCP and UDP packets must show a destination port to be usable for a
  // key.
  const bool ports_needed = view && (view->protocol == kProtocolTcp || view->protocol == kProtocolUdp);
  if (!view || (view->protocol != kProtocolIcmp && !ports_needed) || (ports_needed && !view->destination_port)) {
    AGENT_LOG(PseudoWebTransport, Warn, kDirResponder, "INGRESS HANDLING: Unknown transport layer protocol, dropping...");
    return std::nullopt;
  }
  SessionKey key;
  key.protocol = view->protocol;
  // The key is written from the local program's point of view: its own address is the loopback
  // address and its peer is the initiator's pseudo address. The addresses inside the packet are
  // not used.
  key.my_ip = asio::ip::address_v4(loopback.to_uint32());
  if (session.initiator_ipv4_octets) key.peer_ip = asio::ip::address_v4(session.initiator_ipv4_octets->to_uint32());
  if (view->protocol == kProtocolIcmp) {
    // The ICMP type only selects the log line; the key comes out the same for either.
    if (view->icmp_type.value_or(0) != 0) {
      AGENT_LOG(PseudoWebTransport, Info, kDirResponder,
                "INGRESS HANDLING: ICMP Echo Request detected, marking as responder");
    } else {
      AGENT_LOG(PseudoWebTransport, Info, kDirResponder,
                "INGRESS HANDLING: ICMP Echo Reply detected, marking as initiator");
    }
    AGENT_LOG(PseudoWebTransport, Info, kDirResponder, "INGRESS HANDLING: ICMP packet detected");
    // An ICMP key carries the protocol and addresses but leaves both ports unset.
    return key;
  }
  AGENT_LOG(PseudoWebTransport, Info, kDirResponder, "{}",
            view->protocol == kProtocolTcp ? "INGRESS HANDLING: TCP packet detected"
                                           : "INGRESS HANDLING: UDP packet detected");
  // The ports swap roles because the packet is incoming. A TCP packet from port 51000 to port 8080
  // gives my_port 8080 and peer_port 51000, which is how a reply from the local program on 8080
  // looks from this side.
  key.my_port = view->destination_port;
  key.peer_port = view->source_port;
  return key;
}

// State of one inner session, kept in the handler's coroutine frame and passed by reference to the
// steps below. Until current is set, the session is known only by its provisional key; afterwards
// current is the copy to use.
struct InnerConnection {
  EdgeSessionHandles handles;
  webtransport::Session inner;
  StreamPair inner_pair;
  SessionKey provisional;
  ChannelSession pending;                 // as filed under the relay-port key
  std::optional<ChannelSession> current;  // once the first packet re-keyed the session
  // Counts frames handed to the receive handler, including those it dropped.
  std::int32_t frames = 0;
};

// Moves the session from its relay-port key to the flow's key and starts its writer.
// False when the session is gone (the edge session or the reaper ended it meanwhile).
asio::awaitable<bool> rekey(InnerConnection& connection, const SessionKey& final_key) {
  // The lock is held across take and insert, so no other user of the map can see the session
  // missing in between.
  auto map = co_await connection.handles.sessions->lock();
  // Taking the entry, rather than relying on the copy in pending, shows whether the session still
  // exists. Inserting pending instead would bring back a session that was already removed.
  auto working = map->take(connection.provisional);
  if (!working) co_return false;
  // Until now stream_pair was the data stream on the edge session, which the relay tasks were
  // started with. The entry under the flow key carries the inner session's stream instead, since
  // the local program's replies must go out through that.
  working->stream_pair = connection.inner_pair;
  working->stream_pair->created = Clock::now();
  co_await working->mark_updated();
  // The map gets a copy, because the original is moved into current on the next line.
  map->insert(final_key, *working);
  connection.current = std::move(*working);
  asio::any_io_executor executor = connection.current->executor;
  if (!executor) executor = co_await asio::this_coro::executor;
  // The writer starts before the first packet is injected, so the flow key and the writer are both
  // in place by the time the local program can reply.
  connection.handles.spawn(executor, run_inner_stream_writer(*connection.current, connection.inner_pair.send_stream));
  co_return true;
}

// Injects one packet of the initiator when the channel authorizes it.
asio::awaitable<void> deliver_to_local_service(const InnerConnection& connection,
                                               std::span<const std::uint8_t> packet) {
  // Requires current to be set; the receive handler calls this only after a successful rekey.
  const ChannelSession& session = *connection.current;
  if (!session.initiator_end_uuid) {
    AGENT_LOG(PseudoWebTransport, Warn, kDirResponder, "Sender_end_uuid is None, dropping packet");
    co_return;
  }
  // The authorization is looked up for each packet instead of being kept from the peer check, so
  // the decision follows what the mapper holds at that moment.
  auto authorization = connection.handles.mapper.get_channel_authorization_by_uuid(session.channel_uuid.value_or(""));
  if (!authorization) {
    AGENT_LOG(PseudoWebTransport, Warn, kDirResponder, "No channel authorization found for the packet, dropping...");
    co_return;
  }
  // Being authorized for the channel is not enough: the packet must also match its protocol and
  // port. A mismatch drops this packet only, and the instance goes on.
  auto view = inspect_ipv4(packet);
  if (!view || !packet_matches_authorization(*view, *authorization)) {
    AGENT_LOG(PseudoWebTransport, Warn, kDirResponder,
              "INGRESS: Packet protocol/port (proto={}, dport={}) does not match channel authorization (proto={}, "
              "dport={}); dropping",
              view ? view->protocol : 0, debug_value(view ? view->destination_port : std::nullopt),
              authorization->protocol, debug_value(authorization->destination_port));
    co_return;
  }
  AGENT_LOG(PseudoWebTransport, Debug, kDirResponder, "INGRESS: Received packet from peer, size: {}, count: {}",
            packet.size(), connection.frames);
  const auto& octets = session.initiator_ipv4_octets->octets;
  AGENT_LOG(PseudoWebTransport, Debug, kDirResponder,
            "INGRESS: Translating src IP to {}.{}.{}.{}, then injecting packet size: {}", octets[0], octets[1],
            octets[2], octets[3], packet.size());
  AGENT_LOG(PacketHandler, Debug, kDirNone, "INGRESS HANDLING: Injecting a packet, size = {}", packet.size());
  std::size_t injected =
      inject_ingress_packet_from(connection.handles.packet_context, packet, *session.initiator_ipv4_octets);
  AGENT_LOG(PseudoWebTransport, Debug, kDirResponder, "INGRESS: inject_ingress_packet returned: {}", injected);
  // Adds the count reported by the injection, not the packet's size, so a packet that was not
  // injected adds nothing.
  if (injected > 0) session.bytes_received->fetch_add(injected);
  // Also runs when the injection returned 0: a packet that passed the authorization check marks
  // the session as updated either way.
  co_await session.mark_updated();
  AGENT_LOG(PseudoWebTransport, Debug, kDirResponder, "Injected ingress packet into network stack (at responder side size: {}",
            packet.size());
}


// The session before and after its re-key is one instance: they share the flag.
asio::awaitable<void> run_responder_loop(InnerConnection& connection) {
  // Named, not a temporary: g++ 12 destroys a temporary in a co_await twice.
  FrameHandler deliver = [&connection](std::span<const std::uint8_t> payload) -> asio::awaitable<bool> {
    // Runs for each frame until one yields a key. A frame that yields none leaves current empty,
    // so it is not delivered and the next frame is tried in the same way.
    if (!connection.current) {
      auto key =
          final_key_for_first_packet(payload, connection.pending, connection.handles.packet_context.loopback_address);
      if (key && !co_await rekey(connection, *key)) {
        // Ended meanwhile: the instance is over, like a cancelled one.
        AGENT_LOG(PseudoWebTransport, Warn, kDirResponder, "Channel session ended before its first packet");
        co_return false;
      }
    }
    if (connection.current) co_await deliver_to_local_service(connection, payload);
    // Incremented after delivery, so the first frame is logged with count 0.
    ++connection.frames;
    co_return true;
  };
  co_await run_instance_receive_loop(connection.inner_pair.recv_stream, connection.pending, responder_receive_words(),
                                     deliver);
}

// Cancels the instance and removes every session of it (bytes counted once).
asio::awaitable<void> end_instance(const EdgeSessionHandles& handles, const ChannelSession& session) {
  // Cancelling comes first and does not depend on an instance id, so tasks that watch the flag
  // stop even when there is nothing to look up in the map.
  session.cancel();
  // Removal goes by instance id because the key changes during the instance's life: first the
  // relay port, then the flow key.
  if (!session.instance_uuid) co_return;
  (co_await handles.sessions->lock())->remove_by_instance(*session.instance_uuid);
  AGENT_LOG(PseudoWebTransport, Info, kDirResponder,
            "Pseudo WT responder connection ended, cleaned up session for Instance ID: {}", *session.instance_uuid);
}

// Opens the data stream on the edge session: its two halves and their ids.
struct OpenedStream {
  StreamPair pair;
  std::uint64_t send_id = 0;
  std::uint64_t recv_id = 0;
};

asio::awaitable<std::optional<OpenedStream>> open_data_stream(const EdgeSessionHandles& handles) {
  auto executor = co_await asio::this_coro::executor;
  auto edge = handles.edge;
  auto stream = co_await edge.open_bi();
  if (!stream) {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Error opening bidirectional stream: {}", stream.error().message);
    co_return std::nullopt;
  }
  // Both halves come from the same bidirectional stream, one for each direction.
  auto send = make_send_half(*stream);
  auto recv = make_recv_half(*stream);
  // The ids are read here because the halves are moved into the pair below. The answer needs them
  // later to name the stream to the initiator.
  OpenedStream opened{StreamPair{}, send->id(), recv->id()};
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Control Channel established, send_stream_id: {}, recv_stream_id: {}",
            opened.send_id, opened.recv_id);
  opened.pair = StreamPair::wrap(executor, std::move(send), std::move(recv));
  co_return opened;
}

}  // namespace

asio::awaitable<void> handle_open_channel_request(EdgeSessionHandles handles, std::string request) {
  auto executor = co_await asio::this_coro::executor;
  std::string channel_uuid = requested_channel_uuid(request);
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Requested Channel UUID: {}", channel_uuid);
  if (channel_uuid.empty()) {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Invalid Channel UUID");
    co_return;
  }
  // The authorization supplies both end ids used below, so a channel unknown to the mapper stops
  // here. As with the other refusals, this is logged and no answer is sent.
  auto authorization = handles.mapper.get_channel_authorization_by_uuid(channel_uuid);
  if (!authorization) {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Channel authorization not found for UUID 1: {}", channel_uuid);
    co_return;
  }
  // Only the channel's responder may let its initiator in.
  if (authorization->responder_end_uuid != handles.end_uuid) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "This End is not the responder of channel {}; request refused",
              channel_uuid);
    co_return;
  }
  auto instance_id = get_header_value(request, "Channel-Instance-Id");
  if (!instance_id) {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Channel-Instance-Id header missing");
    co_return;
  }
  // Opening a stream may have to wait for the peer, and later control messages of this instance
  // wait for this handler, so the wait is bounded.
  auto opened = co_await within(handles.channel_setup_deadline, open_data_stream(handles));
  if (!opened) {
    AGENT_LOG(BaseWebTransport, Error, kDirResponder,
              "No data stream could be opened on the Edge session within {} ms; open-channel request for "
              "Channel-Instance-Id {} not answered",
              handles.channel_setup_deadline.count(), *instance_id);
    co_return;
  }
  auto& data = *opened;
  // There are two levels of result: the outer one is empty when the deadline passed, the inner one
  // when opening failed, which open_data_stream has already logged.
  if (!data) co_return;
  // The relay socket is bound and the session filed before the answer: an instance that
  // cannot be set up is never announced to an initiator that would wait for it.
  auto socket = bind_relay_socket(executor, handles.pseudo_server_port);
  if (!socket) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Error binding UDP socket: {}", socket.error().message);
    co_return;
  }
  const std::uint16_t relay_port = socket->local_endpoint().port();
  // The session needs a descriptor of its own because the local socket closes when this function
  // returns. The relay reader makes a further one for itself.
  auto own_descriptor = duplicate_socket(executor, *socket);
  if (!own_descriptor) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Error binding UDP socket: {}", own_descriptor.error().message);
    co_return;
  }
  auto initiator_address = pseudo_address(handles.mapper, authorization->initiator_end_uuid, EndRole::Initiator);
  auto responder_address = pseudo_address(handles.mapper, authorization->responder_end_uuid, EndRole::Responder);

  ChannelSession session = ChannelSession::create(executor, /*is_initiator=*/false);
  // The data stream and relay socket both exist by now, so the session is filed as established.
  session.is_established = true;
  session.webtransport_port = handles.pseudo_server_port;
  session.udp_socket = make_async_guarded<asio::ip::udp::socket>(executor, std::move(*own_descriptor));
  session.channel_uuid = channel_uuid;
  session.instance_uuid = *instance_id;
  session.initiator_end_uuid = authorization->initiator_end_uuid;
  session.responder_end_uuid = handles.end_uuid;
  // The data stream is what the relay tasks use; rekey later replaces it in the filed session.
  session.stream_pair = data->pair;
  session.initiator_ipv4_octets = initiator_address;
  session.responder_ipv4_octets = responder_address;
  (co_await handles.sessions->lock())->insert(SessionKey::relay_port(relay_port), session);
  AGENT_LOG(ChannelSession, Debug, kDirResponder, "New Channel Session created (instance_id={})", *instance_id);

  // The relays start after the session is filed and before the answer is sent, so they are already
  // running when the initiator learns the stream ids. If they cannot start, end_instance takes the
  // filed session out again.
  if (auto started = start_instance_relay(handles, session, *socket); !started) {
    AGENT_LOG(BaseWebTransport, Error, kDirResponder, "Error binding UDP socket: {}", started.error().message);
    co_await end_instance(handles, session);
    co_return;
  }

  // The answer repeats the instance id and names both stream halves, so the initiator can tell
  // which data stream belongs to its request.
  std::string response = open_channel_response(*instance_id, data->send_id, data->recv_id);
  AGENT_LOG(BaseWebTransport, Info, kDirResponder, "[OCReq-TRACE] sending 200 OK; send_id={} recv_id={}",
            data->send_id, data->recv_id);
  if (!co_await handles.control.send(std::move(response))) {
    AGENT_LOG(BaseWebTransport, Error, kDirResponder, "Failed to send response: control channel closed");
    co_return;
  }
  AGENT_LOG(BaseWebTransport, Info, kDirResponder,
            "[OCReq-TRACE] handle_open_channel_request: EXIT (function returning, stream_pair stored in session)");
}

asio::awaitable<void> handle_pseudo_webtransport_server_connection(EdgeSessionHandles handles,
                                                                   webtransport::Session inner) {
  auto executor = co_await asio::this_coro::executor;
  PeerCheck check = co_await verify_inner_session_peer(handles, inner);
  if (!check.pending) {
    AGENT_LOG(PseudoWebTransport, Error, kDirResponder, "Rejecting inner session: {}", check.rejection);
    // Only the connection is closed. A rejected peer does not end the instance whose relay port it
    // may have come from.
    co_await inner.close();
    co_return;
  }
  // The packets of the instance travel on this one stream. If it never comes, the instance ends
  // here, since nothing else would carry its flow.
  auto stream = co_await inner.accept_bi();
  if (!stream) {
    AGENT_LOG(PseudoWebTransport, Error, kDirResponder, "Error accepting bidirectional stream: {}",
              stream.error().message);
    co_await end_instance(handles, *check.pending);
    co_await inner.close();
    co_return;
  }
  // The provisional key is built from the same remote port that the peer check used, so rekey
  // looks for exactly the entry that was verified.
  InnerConnection connection{handles, inner, wrap_stream_pair(executor, *stream),
                             SessionKey::relay_port(inner.connection().remote_endpoint().port()),
                             std::move(*check.pending), std::nullopt, 0};
  // This returns only when the receive loop is over, so the state it refers to outlives it, and
  // the clean-up below runs once the loop handles no more frames.
  co_await run_responder_loop(connection);
  // The instance ends with its inner session, also one that never carried a packet.
  co_await end_instance(handles, connection.current ? *connection.current : connection.pending);
  // Closed last, after the instance has been cancelled and its entries removed from the map.
  co_await inner.close();
}

// The words are static because callers receive a reference that must stay valid after the call.
const ReceiveLoopWords& responder_receive_words() {
  static constexpr ReceiveLoopWords words{
      .direction = kDirResponder,
      .cancelled = "Responder recv loop cancelled",
      .waiting = "Waiting to receive packet from pseudo webtransport client...",
      .read_failed = "Error reading from client: {}",
      .ended = "Server closed the connection",
      .ended_level = LogLevel::Warn,
      .received = "Received {} bytes from pseudo webtransport client (at responder side",
      .frame_length = "Packet_length: {}",
      .header_missing = "Not enough data to read length indicator, queued_size: {}",
      .remaining = "Remaining queued_size after processing packet: {}",
      .next_length = "Next packet_length: {}",
  };
  return words;
}

// Takes the second whitespace-separated token as the path, whatever the first one is, and strips
// the prefix: a request line "X /channel/42 Y" gives "42". A path without the prefix is returned
// unchanged.
std::string requested_channel_uuid(std::string_view request) {
  std::istringstream tokens{std::string(request)};
  std::string token;
  tokens >> token;
  // With fewer than two tokens the result is empty, which handle_open_channel_request refuses as
  // an invalid id.
  if (!(tokens >> token)) return {};
  std::string_view uuid = token;
  while (uuid.starts_with("/channel/")) uuid.remove_prefix(9);
  while (uuid.ends_with("\r\n")) uuid.remove_suffix(2);
  return std::string(uuid);
}

}  // namespace bm::agent

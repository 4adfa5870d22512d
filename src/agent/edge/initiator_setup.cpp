#include "agent/edge/initiator_setup.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/base/agent_log.h"
#include "agent/channel/channel_setup_deadline.h"
#include "agent/channel/data_stream_relay.h"
#include "agent/channel/inner_stream_writer.h"
#include "agent/channel/instance_receive_loop.h"
#include "agent/channel/packet_checks.h"
#include "agent/control/control_protocol.h"
#include "agent/edge/instance_relay.h"
#include "agent/edge/webtransport_halves.h"
#include "agent/packet/packet_injection.h"
#include "common/deadline.h"
#include "common/error.h"

namespace bm::agent {

struct InnerSession {
  webtransport::Session session;
  StreamPair stream;
};

// What an initiator instance sets up while its open-channel request travels: the UDP
// relay socket with its reader, and the inner session asked for through it. The inner
// session's first flight waits in the relay queue until the data stream is there, so
// the work of starting it is done while the request is on its way, not after the answer.
struct InitiatorPreparation {
  explicit InitiatorPreparation(const asio::any_io_executor& executor) : relay_ready(executor), opened(executor) {}
  SharedUdpSocket udp_socket;  // null when the relay could not be set up
  std::uint16_t webtransport_port = 0;
  std::shared_ptr<RelayQueue> queue;
  StopSignal relay_ready;  // the three above are as they stay
  std::optional<InnerSession> inner;  // none when the inner session could not be opened
  // When the connect ran out of time: with the limit it had. Logged only once an answer
  // takes the preparation; an instance that gets none stays as it was, to be reaped.
  std::optional<std::chrono::milliseconds> connect_timed_out;
  StopSignal opened;  // inner and connect_timed_out are as they stay
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// What is left of the set-up deadline of a session created at created.
std::chrono::milliseconds setup_time_left(Clock::time_point created) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(created + kChannelSetupDeadline - Clock::now());
  return std::max(left, 0ms);
}

asio::awaitable<std::optional<StreamPair>> take_parked(const PendingStreams& pending, const std::string& key) {
  auto map = co_await pending->lock();
  auto node = map->extract(key);
  if (node.empty()) co_return std::nullopt;
  co_return std::move(node.mapped());
}

// The data stream named by key: parked already, or handed over by accept_bi_streams
// within limit. Registering the waiter between two looks at the parked streams means a
// stream accepted at any moment is found one way or the other.
asio::awaitable<std::optional<StreamPair>> obtain_data_stream(const EdgeSessionHandles& handles,
                                                              const std::string& key, std::chrono::milliseconds limit) {
  auto parked = co_await take_parked(handles.pending_streams, key);
  AGENT_LOG(BaseWebTransport, Info, kDirInitiator, "[OCR-TRACE] existing stream present: {}", parked.has_value());
  if (parked) co_return parked;

  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_stream_pair_handover(executor);
  // A waiter registered before under this key is dropped, which ends its wait.
  (co_await handles.stream_waiters->lock())->insert_or_assign(key, std::move(sender));
  parked = co_await take_parked(handles.pending_streams, key);
  if (parked) {
    (co_await handles.stream_waiters->lock())->erase(key);
    co_return parked;
  }
  auto received = co_await within(limit, receiver.receive());
  if (!received) {
    AGENT_LOG(BaseWebTransport, Error, kDirInitiator, "Timed out waiting for stream pair for key: {}", key);
    (co_await handles.stream_waiters->lock())->erase(key);
    co_return std::nullopt;
  }
  if (!*received) AGENT_LOG(BaseWebTransport, Error, kDirInitiator, "Stream notifier dropped for key: {}", key);
  co_return std::move(*received);
}

// Ends an instance for good: its tasks stop, it leaves the map (its bytes counted once),
// and, when it was still there, the edge and the responder are told with a close request.
asio::awaitable<void> end_instance(const EdgeSessionHandles& handles, const ChannelSession& session) {
  session.cancel();
  if (!session.instance_uuid) co_return;
  std::size_t removed = (co_await handles.sessions->lock())->remove_by_instance(*session.instance_uuid);
  if (removed == 0 || !session.channel_uuid) co_return;
  std::string request = close_channel_request(*session.channel_uuid, *session.instance_uuid, handles.bearer);
  co_await handles.control.send(std::move(request));
}

// Injects one packet the responder sent, when it belongs to this flow.
asio::awaitable<void> deliver_to_local_program(const EdgeSessionHandles& handles, const SessionKey& key,
                                               const ChannelSession& session, std::span<const std::uint8_t> packet) {
  AGENT_LOG(PseudoWebTransport, Debug, kDirInitiator, "Received a packet at initiator side, size: {}", packet.size());
  co_await session.mark_updated();
  if (tcp_fin_or_rst(packet)) session.tcp_closing->store(true);
  // Only replies of the flow this session carries reach local programs: a responder can
  // never address another local port through it.
  auto view = inspect_ipv4(packet);
  if (!view || !session.responder_ipv4_octets || !is_reply_of_flow(*view, key)) {
    AGENT_LOG(PseudoWebTransport, Warn, kDirInitiator,
              "INGRESS: Packet does not belong to the flow of the channel session, dropping");
    co_return;
  }
  AGENT_LOG(PacketHandler, Debug, kDirNone, "INGRESS HANDLING: Injecting a packet, size = {}", packet.size());
  std::size_t injected = inject_ingress_packet_from(handles.packet_context, packet, *session.responder_ipv4_octets);
  AGENT_LOG(PacketHandler, Debug, kDirNone, "INGRESS HANDLING: Injected a packet, size = {}", packet.size());
  if (injected > 0) session.bytes_received->fetch_add(injected);
}

// The instance the edge or the responder refused will never come up: what was prepared
// for it while the request travelled (relay socket, inner session mid-handshake, writer)
// stops now instead of at its set-up deadline. The session stays in the map,
// unestablished and cancelled, until the reaper removes it, so that the flow's next
// packets do not ask again at once.
asio::awaitable<void> abandon_refused_instance(const EdgeSessionHandles& handles,
                                               const std::optional<std::string>& instance_id) {
  if (!instance_id) co_return;
  auto session = (co_await handles.sessions->lock())->find_by_instance(*instance_id);
  if (session && session->is_initiator && !session->is_established) session->cancel();
}

struct EstablishedInstance {
  EdgeSessionHandles handles;
  SessionKey key;
  ChannelSession session;  // the live copy
  webtransport::Session inner;
  StreamPair inner_pair;
};

constexpr ReceiveLoopWords kInitiatorWords{
    .direction = kDirInitiator,
    .cancelled = "Initiator recv loop cancelled",
    .waiting = "Waiting to receive packet from pseudo webtransport server...",
    .read_failed = "Error reading from server: {}",
    .ended = "Server closed the connection",
    .ended_level = LogLevel::Error,
    .received = "Received {} bytes from pseudo webtransport server (at initiator side)",
    .frame_length = {},
};

asio::awaitable<void> run_receive_loop(const EstablishedInstance& instance) {
  // Named, not a temporary: g++ 12 destroys a temporary in a co_await twice.
  FrameHandler deliver = [&instance](std::span<const std::uint8_t> payload) -> asio::awaitable<bool> {
    co_await deliver_to_local_program(instance.handles, instance.key, instance.session, payload);
    co_return true;
  };
  co_await run_instance_receive_loop(instance.inner_pair.recv_stream, instance.session, kInitiatorWords, deliver);
}

asio::awaitable<void> run_established_instance(EstablishedInstance instance) {
  co_await run_receive_loop(instance);
  co_await end_instance(instance.handles, instance.session);
  AGENT_LOG(PseudoWebTransport, Info, kDirInitiator,
            "Pseudo WT initiator recv loop ended, cleaned up session for Instance ID: {}",
            instance.session.instance_uuid.value_or(""));
  co_await instance.inner.close();
}

// Asks for the inner session and opens its stream right behind the request, with the
// instance's writer already on it: the flow's first packets travel with the request
// instead of a round trip after the answer. The responder holds them until it has
// accepted the session and checked that the peer is the channel's initiator.
asio::awaitable<std::optional<InnerSession>> open_inner_session(const EdgeSessionHandles& handles,
                                                                const std::string& url,
                                                                const ChannelSession& session) {
  auto executor = co_await asio::this_coro::executor;
  // A cancelled instance (refused, reaped or closed) ends here in silence: its waits
  // complete as cancelled, which is no failure to report.
  auto failed = [&session](std::string_view format, const Error& error) {
    if (session.cancelled->load()) return;
    AGENT_LOG(PseudoWebTransport, Error, kDirInitiator, fmt::runtime(format), error.message);
  };
  auto pending = co_await handles.pseudo_client->request(url);
  if (!pending) {
    failed("Failed to connect to the Pseudo WebTransport server : {}", pending.error());
    co_return std::nullopt;
  }
  auto stream = co_await pending->open_bi();
  if (!stream) {
    failed("Error opening bidirectional stream: {}", stream.error());
    co_return std::nullopt;
  }
  StreamPair pair = wrap_stream_pair(executor, *stream);
  // Cancelling the session stops the writer when the set-up fails from here on.
  handles.spawn(session.executor ? session.executor : executor, run_inner_stream_writer(session, pair.send_stream));
  auto established = co_await pending->established();
  if (!established) {
    failed("Failed to connect to the Pseudo WebTransport server : {}", established.error());
    co_return std::nullopt;
  }
  co_return InnerSession{std::move(*established), std::move(pair)};
}

// The relay socket (bound, connected to the pseudo client) and its reader; the URL of
// the inner session through it, or none when the relay cannot be set up (logged).
std::optional<std::string> set_up_relay(const EdgeSessionHandles& handles, const asio::any_io_executor& executor,
                                        const ChannelSession& session, InitiatorPreparation& preparation) {
  auto client_address = handles.pseudo_client->local_endpoint();
  if (!client_address) {
    AGENT_LOG(BaseWebTransport, Debug, kDirInitiator, "Failed to bind UDP socket: {}", client_address.error().message);
    return std::nullopt;
  }
  auto socket = bind_relay_socket(executor, client_address->port());
  if (!socket) {
    AGENT_LOG(BaseWebTransport, Debug, kDirInitiator, "Failed to bind UDP socket: {}", socket.error().message);
    return std::nullopt;
  }
  const std::uint16_t relay_port = socket->local_endpoint().port();
  auto own_descriptor = duplicate_socket(executor, *socket);
  if (!own_descriptor) {
    AGENT_LOG(BaseWebTransport, Error, kDirInitiator, "Failed to duplicate UDP socket: {}",
              own_descriptor.error().message);
    return std::nullopt;
  }
  AGENT_LOG(BaseWebTransport, Debug, kDirInitiator, "WebTransport client port for the channel session: {}",
            client_address->port());
  auto queue = start_relay_reader(handles, session, *socket);
  if (!queue) {
    AGENT_LOG(BaseWebTransport, Error, kDirInitiator, "Failed to duplicate UDP socket: {}", queue.error().message);
    return std::nullopt;
  }
  auto authorization = handles.mapper.get_channel_authorization_by_uuid(session.channel_uuid.value_or(""));
  if (!authorization) {
    AGENT_LOG(BaseWebTransport, Warn, kDirInitiator, "Channel authorization withdrawn for UUID: {}",
              session.channel_uuid.value_or(""));
    return std::nullopt;
  }
  preparation.udp_socket = make_async_guarded<asio::ip::udp::socket>(executor, std::move(*own_descriptor));
  preparation.webtransport_port = client_address->port();
  preparation.queue = std::move(*queue);
  return fmt::format("https://{}:{}", authorization->responder_end_uuid, relay_port);
}

asio::awaitable<void> prepare_instance(EdgeSessionHandles handles, ChannelSession session,
                                       std::shared_ptr<InitiatorPreparation> preparation,
                                       std::optional<StopSignal> after) {
  // The open-channel request leaves first: the work below would hold it up on this thread.
  if (after) {
    auto written = after->wait();
    co_await within(setup_time_left(session.created), std::move(written));
  }
  asio::any_io_executor executor = session.executor;
  if (!executor) executor = co_await asio::this_coro::executor;
  auto url = set_up_relay(handles, executor, session, *preparation);
  preparation->relay_ready.stop();
  if (!url) co_return;
  const auto limit = setup_time_left(session.created);
  auto opening = open_inner_session(handles, *url, session);
  auto opened = co_await within(limit, std::move(opening));
  if (!opened) {
    preparation->connect_timed_out = limit;
    co_return;
  }
  preparation->inner = std::move(*opened);
}

// Ends a preparation however its task ends: whoever waits for it goes on, and one that
// no answer took leaves the map, its socket and inner session with it.
struct PreparationEnd {
  InitiatorPreparations preparations;
  std::string instance_id;
  std::shared_ptr<InitiatorPreparation> preparation;
  ~PreparationEnd() {
    preparation->relay_ready.stop();
    preparation->opened.stop();
    if (auto it = preparations->find(instance_id); it != preparations->end() && it->second == preparation) {
      preparations->erase(it);
    }
  }
};

asio::awaitable<void> run_preparation(EdgeSessionHandles handles, InitiatorPreparations preparations,
                                      ChannelSession session, std::shared_ptr<InitiatorPreparation> preparation,
                                      std::optional<StopSignal> after) {
  PreparationEnd end{preparations, session.instance_uuid.value_or(""), preparation};
  auto preparing = prepare_instance(handles, session, preparation, std::move(after));
  co_await session.until_cancelled(std::move(preparing));
}

// Starts the preparation of session's instance: after `after` is stopped, when given.
std::shared_ptr<InitiatorPreparation> start_preparation(const EdgeSessionHandles& handles,
                                                        const InitiatorPreparations& preparations,
                                                        const ChannelSession& session,
                                                        const asio::any_io_executor& executor,
                                                        std::optional<StopSignal> after) {
  auto preparation = std::make_shared<InitiatorPreparation>(executor);
  handles.spawn(executor, run_preparation(handles, preparations, session, preparation, std::move(after)));
  return preparation;
}

// Steps after the data stream is there; false when set-up failed and the instance must go.
asio::awaitable<bool> establish(const EdgeSessionHandles& handles, const InitiatorPreparations& preparations,
                                const std::string& instance_id, StreamPair data) {
  auto executor = co_await asio::this_coro::executor;
  auto entry = (co_await handles.sessions->lock())->find_entry_by_instance(instance_id);
  AGENT_LOG(BaseWebTransport, Info, kDirInitiator, "[OCR-TRACE] channel_session lookup by instance_id={} found={}",
            instance_id, entry.has_value());
  if (!entry) {
    AGENT_LOG(BaseWebTransport, Error, kDirInitiator, "Channel session not found for Instance ID: {}", instance_id);
    co_return true;  // nothing left to end
  }
  AGENT_LOG(BaseWebTransport, Debug, kDirInitiator, "Updating channel session with new streams");
  ChannelSession working = entry->second;
  working.stream_pair = std::move(data);
  co_await working.mark_updated();
  working.is_established = true;

  // Prepared while the request travelled, or from here on when it was not.
  std::shared_ptr<InitiatorPreparation> preparation;
  if (auto node = preparations->extract(instance_id)) preparation = std::move(node.mapped());
  if (!preparation) {
    const auto instance_executor = working.executor ? working.executor : executor;
    preparation = start_preparation(handles, preparations, working, instance_executor, std::nullopt);
  }
  auto relay_ready = preparation->relay_ready.wait();
  co_await within(setup_time_left(working.created), std::move(relay_ready));
  if (!preparation->udp_socket) co_return false;
  working.udp_socket = preparation->udp_socket;
  working.webtransport_port = preparation->webtransport_port;
  // The inner session's first flight, waiting in the queue, leaves now.
  start_stream_relays(handles, working, preparation->queue);
  const auto limit = setup_time_left(working.created);
  auto opened = preparation->opened.wait();
  auto waited_for = co_await within(limit, std::move(opened));
  const bool in_time = waited_for.has_value();
  if (!preparation->inner) {
    if (!in_time || preparation->connect_timed_out) {
      const auto waited = preparation->connect_timed_out.value_or(limit);
      AGENT_LOG(PseudoWebTransport, Error, kDirInitiator, "Pseudo WT connect timed out after {}ms", waited.count());
    }
    co_return false;
  }
  webtransport::Session inner = std::move(preparation->inner->session);
  StreamPair inner_pair = std::move(preparation->inner->stream);

  std::optional<EstablishedInstance> established;
  {
    auto map = co_await handles.sessions->lock();
    auto current = map->find_entry_by_instance(instance_id);
    if (!current) {
      AGENT_LOG(PseudoWebTransport, Error, kDirInitiator, "Channel session not found for Channel UUID: {}",
                working.channel_uuid.value_or(""));
    } else {
      AGENT_LOG(PseudoWebTransport, Debug, kDirInitiator, "Response STEP 1");
      auto& [key, live] = *current;
      live.stream_pair = inner_pair;
      live.stream_pair->created = Clock::now();
      co_await live.mark_updated();
      live.is_established = true;
      map->insert(key, live);
      established = EstablishedInstance{handles, key, live, inner, inner_pair};
    }
  }
  if (!established) {
    working.cancel();  // its relay tasks run for nothing now
    co_await inner.close();
    co_return true;
  }
  const auto instance_executor = established->session.executor ? established->session.executor : executor;
  handles.spawn(instance_executor, run_established_instance(std::move(*established)));
  co_return true;
}

}  // namespace

asio::awaitable<void> prepare_initiator(EdgeSessionHandles handles, InitiatorPreparations preparations,
                                        ChannelSession session, StopSignal request_written) {
  if (!session.instance_uuid) co_return;
  asio::any_io_executor executor = session.executor;
  if (!executor) executor = co_await asio::this_coro::executor;
  auto preparation = std::make_shared<InitiatorPreparation>(executor);
  preparations->insert_or_assign(*session.instance_uuid, preparation);
  std::optional<StopSignal> after = std::move(request_written);
  // Named, not a temporary: g++ 12 destroys a temporary in a co_await twice.
  auto running = run_preparation(std::move(handles), std::move(preparations), std::move(session),
                                 std::move(preparation), std::move(after));
  co_await std::move(running);
}

InitiatorPreparations make_initiator_preparations() {
  return std::make_shared<std::map<std::string, std::shared_ptr<InitiatorPreparation>>>();
}

asio::awaitable<void> handle_open_channel_response(EdgeSessionHandles handles, InitiatorPreparations preparations,
                                                   std::string response) {
  AGENT_LOG(BaseWebTransport, Info, kDirInitiator, "[OCR-TRACE] handle_open_channel_response: ENTRY");
  std::uint16_t status = get_status_code_from_response(response).value_or(0);
  if (status != 200) {
    AGENT_LOG(BaseWebTransport, Error, kDirInitiator, "Open Channel failed with status code: {}", status);
    co_await abandon_refused_instance(handles, get_header_value(response, "Channel-Instance-Id"));
    co_return;
  }
  std::string instance_id = get_header_value(response, "Channel-Instance-Id").value_or("");
  std::string send_id = get_header_value(response, "Send-Stream-Id").value_or("");
  std::string recv_id = get_header_value(response, "Recv-Stream-Id").value_or("");
  AGENT_LOG(BaseWebTransport, Debug, kDirInitiator, "Channel-Instance-ID: {}", instance_id);
  AGENT_LOG(BaseWebTransport, Debug, kDirInitiator, "Send-Stream-ID: {}, Recv-Stream-ID: {}", send_id, recv_id);
  AGENT_LOG(BaseWebTransport, Debug, kDirInitiator, "Open Channel succeeded for Channel-Instance-ID: {}", instance_id);
  const std::string key = stream_pair_key(send_id, recv_id);
  AGENT_LOG(BaseWebTransport, Info, kDirInitiator, "[OCR-TRACE] looking up pending stream: {}", key);

  // Every wait of the set-up ends with the instance's set-up deadline.
  auto session = (co_await handles.sessions->lock())->find_by_instance(instance_id);
  const auto limit = session ? setup_time_left(session->created) : kChannelSetupDeadline;
  auto data = co_await obtain_data_stream(handles, key, limit);
  if (!data) co_return;
  AGENT_LOG(BaseWebTransport, Debug, kDirInitiator, "Found pending stream pair for key: {}", key);
  if (!co_await establish(handles, preparations, instance_id, std::move(*data))) {
    if (auto failed = (co_await handles.sessions->lock())->find_by_instance(instance_id)) {
      co_await end_instance(handles, *failed);
    }
  }
}

}  // namespace bm::agent

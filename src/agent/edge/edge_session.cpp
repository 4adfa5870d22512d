#include "agent/edge/edge_session.h"

#include <atomic>
#include <optional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "agent/base/agent_log.h"
#include "agent/channel/egress_dispatcher.h"
#include "agent/channel/session_reaper.h"
#include "agent/control/control_protocol.h"
#include "agent/dns/dns_query_hook.h"
#include "agent/edge/accept_bi_streams.h"
#include "agent/edge/channel_setup.h"
#include "agent/edge/control_dispatch.h"
#include "agent/edge/control_writer.h"
#include "agent/edge/edge_resolvers.h"
#include "agent/edge/webtransport_halves.h"
#include "agent/packet/egress_capture_thread.h"
#include "agent/packet/egress_queue.h"
#include "common/byte_budget.h"
#include "common/deadline.h"
#include "common/strand.h"
#include "common/task_group.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kInitialSendWindow = 64 * 1024;
constexpr std::uint64_t kAgentSendBudget = 16 * 1024 * 1024;
// What one stream's window may grow to, on the edge connection and on inner ones: about
// a round trip of 100 ms at the rate of a fast uplink, within the agent's budget.
constexpr std::uint64_t kLargestStreamWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kLargestConnectionWindow = 16 * 1024 * 1024;

// What the streams of this agent's connections (the edge connection's data streams and
// the inner sessions') may keep unacknowledged beyond their first send windows, all
// flows together: a peer that stops reading costs the agent this much at most, however
// many flows send towards it.
std::shared_ptr<ByteBudget> agent_send_budget() {
  static const auto budget = std::make_shared<ByteBudget>(kAgentSendBudget);
  return budget;
}

// The window sizes of the edge connection. Each carries a flow one round trip at a time
// towards the edge, so a fixed window would cap a flow at a window per round trip of the
// edge's path. A data stream's send window starts small and grows only while the edge
// drains it, from the agent's one budget. The receive windows start at the sizes the edge
// is told in the handshake and grow, through the usual flow-control updates, while the
// agent reads as fast as the edge sends.
void set_windows(quic::TransportSettings& transport) {
  transport.max_concurrent_bidi_streams = 512;
  transport.max_concurrent_uni_streams = 512;
  transport.stream_receive_window = 524288;
  transport.connection_receive_window = 524288;
  transport.stream_receive_window_max = kLargestStreamWindow;
  transport.connection_receive_window_max = kLargestConnectionWindow;
  transport.send_window = kLargestStreamWindow;
  transport.initial_send_window = kInitialSendWindow;
  transport.send_budget = agent_send_budget();
}

// Inner connections run over a path that is itself reliable and flow-controlled (the
// relay sockets and the data stream): windows of a few round trips of a fast local
// path keep them from stalling on credit. A stream's send window starts small and grows
// only while the peer drains it, from the agent's one budget.
void set_inner_windows(quic::TransportSettings& transport) {
  transport.max_concurrent_bidi_streams = 512;
  transport.max_concurrent_uni_streams = 512;
  transport.stream_receive_window = kLargestStreamWindow;
  transport.connection_receive_window = kLargestConnectionWindow;
  transport.send_window = kLargestStreamWindow;
  transport.initial_send_window = kInitialSendWindow;
  transport.send_budget = agent_send_budget();
}

// An inner connection's path is a relayed local stream: its round trip is a few
// milliseconds, not the 333 ms a QUIC connection assumes before its first sample. The
// default would turn a handshake packet lost on a full relay socket into a wait of
// about a second; this makes it tens of milliseconds. The path has no packet size to
// discover either: probes would only go out ahead of a new flow's first packets. Nor a
// queue that bursts could overflow unseen: the relay socket's reader and the edge
// connection carry them on, and a paced packet would wait for the connection's next
// wake-up instead of leaving at once (a request and its reply held milliseconds each).
void set_inner_path(quic::TransportSettings& transport) {
  transport.initial_rtt = std::chrono::milliseconds(10);
  transport.path_mtu_discovery = false;
  transport.pacing = false;
}

Result<std::shared_ptr<webtransport::Client>> make_edge_client(const asio::any_io_executor& executor,
                                                               const EdgeSessionInputs& in) {
  if (!in.tls) return std::unexpected(in.tls.error());
  auto tls = make_client_custom_tls_client_config(*in.tls);
  if (!tls) return std::unexpected(tls.error());
  quic::ClientConfig config;
  config.tls = std::move(*tls);
  config.resolver = as_quic_resolver(EdgeNameResolver(in.edges));
  config.transport.idle_timeout = 15s;
  config.transport.keep_alive_interval = 5s;
  // An edge whose process died (its host answers "port unreachable") ends the session
  // at once, instead of after the idle time-out, so the next attempt can find it restarted.
  config.transport.end_when_peer_unreachable = true;
  set_windows(config.transport);
  return webtransport::Client::create(executor, std::move(config));
}

Result<std::shared_ptr<webtransport::Client>> make_pseudo_client(const asio::any_io_executor& executor,
                                                                 const EndTlsMaterial& material) {
  auto tls = make_inner_session_client_config(material);
  if (!tls) return std::unexpected(tls.error());
  quic::ClientConfig config;
  config.tls = std::move(*tls);
  config.resolver = as_quic_resolver(AlwaysLocalResolver{});
  // Inner sessions only ever go to this host's UDP relay sockets.
  config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  config.transport.idle_timeout = 30s;
  config.transport.keep_alive_interval = 10s;
  config.transport.initial_mtu = 4096;
  set_inner_windows(config.transport);
  set_inner_path(config.transport);
  return webtransport::Client::create(executor, std::move(config));
}

// The first stream the edge opens, or a failure once the wait is over.
asio::awaitable<Result<webtransport::Stream>> accept_control_stream(webtransport::Session edge,
                                                                    std::chrono::milliseconds wait) {
  auto accepted = co_await within(wait, edge.accept_bi());
  if (!accepted) co_return fail("the edge opened no stream within the time allowed");
  co_return std::move(*accepted);
}

// Reads the control stream and hands every complete message on, until the edge
// ends the stream or a read fails.
asio::awaitable<void> handle_control_packets(webtransport::Stream control, const ControlContext& context) {
  ControlFramer framer;
  for (;;) {
    AGENT_LOG(BaseWebTransport, Info, kDirNone, "Waiting to receive packet from the Edge...");
    std::span<char> space = framer.free_space();
    auto read = co_await control.read_some(std::span(reinterpret_cast<std::uint8_t*>(space.data()), space.size()));
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Received packet from the Edge");
    if (!read) {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Error reading from the Edge: {}", read.error().message);
      co_return;
    }
    if (*read == 0) {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Edge closed the connection");
      co_return;
    }
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Received {} bytes from the Edge", *read);
    for (ControlFramer::Event& event : framer.received(*read)) {
      switch (event.kind) {
        case ControlFramer::Event::Kind::Oversized:
          AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Control packet size exceeds maximum allowed size");
          break;
        case ControlFramer::Event::Kind::InvalidUtf8:
          AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Error converting packet to string: {}",
                    "invalid UTF-8 sequence");
          break;
        case ControlFramer::Event::Kind::Message:
          if (!handle_single_control_packet(event.text, context)) {
            AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Error handling control packet");
          }
          break;
      }
      if (event.kind != ControlFramer::Event::Kind::Oversized) {
        AGENT_LOG(BaseWebTransport, Debug, kDirNone, "queued_size: {}, packet_end: {}", event.queued, event.end);
      }
    }
  }
}

// Everything of a session whose control stream is up: starts the tasks and the
// capture thread, runs the receive loop, and joins the capture thread when the
// loop ends.
struct RunningSession {
  EdgeSessionInputs& in;
  asio::any_io_executor executor;
  webtransport::Session edge;
  webtransport::Stream control_stream;
  StopSignal scope;
  TaskGroup tasks;
  std::shared_ptr<webtransport::Server> pseudo_server;
  std::shared_ptr<webtransport::Client> pseudo_client;
  std::shared_ptr<DnsInjectQueue> dns_inject;

  asio::awaitable<Result<void>> run();
  asio::awaitable<void> end();
};

asio::awaitable<Result<void>> RunningSession::run() {
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  StreamWaiters waiters = make_stream_waiters(executor);
  ControlQueue control(executor);

  auto control_send = make_async_guarded<std::unique_ptr<SendStreamHalf>>(executor, make_send_half(control_stream));
  tasks.spawn(executor, run_control_writer(control, control_send, scope));
  tasks.spawn(executor, accept_bi_streams(edge, in.pending_streams, waiters, scope));

  // The edge client was built from the same material, so it is present here.
  auto server_config = make_server_config(*in.tls);
  // Inner sessions arrive from this host's UDP relay sockets only: nothing else may reach
  // the server.
  if (server_config) {
    server_config->bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    set_inner_windows(server_config->transport);
    set_inner_path(server_config->transport);
  }
  auto server = server_config ? webtransport::Server::create(executor, *server_config)
                              : Result<std::shared_ptr<webtransport::Server>>(std::unexpected(server_config.error()));
  if (!server) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to create Pseudo WebTransport server endpoint");
    co_return fail("Pseudo WebTransport Server endpoint creation failed");
  }
  pseudo_server = *server;
  auto server_address = pseudo_server->local_endpoint();
  if (!server_address) co_return std::unexpected(server_address.error());

  auto client = make_pseudo_client(executor, *in.tls);
  if (!client) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to create WebTransport endpoint");
    co_return fail("Pseudo Webtransport Client Endpoint creation failed");
  }
  pseudo_client = *client;

  EdgeSessionHandles handles{in.end_uuid,     edge,        pseudo_client, server_address->port(),
                             waiters,       in.pending_streams, in.sessions, in.mapper,
                             in.packet_context.clone(), control, in.bearer, scope, tasks,
                             in.channel_setup_deadline};
  std::shared_ptr<OpenChannelHandlers> channel_handlers = in.open_channel_handlers(handles);
  PseudoSessionHandler inner_sessions = [channel_handlers](webtransport::Session session) {
    return channel_handlers->handle_pseudo_webtransport_server_connection(std::move(session));
  };
  tasks.spawn(executor, run_pseudo_server_accept_loop(pseudo_server, inner_sessions, scope, tasks));

  auto egress = make_egress_queue(executor);
  dns_inject = make_dns_inject_queue(executor);
  tasks.spawn(executor, run_dns_inject_task(in.packet_context.clone(), dns_inject));
  EgressCaptureThread capture({in.packet_context.clone(), stop_flag, make_dns_query_hook(in.dns_table, dns_inject), egress});

  tasks.spawn(executor, run_session_reaper({in.sessions, control, in.bearer, scope}));
  EgressDispatcherInputs::Preparer prepare_initiator = [channel_handlers](ChannelSession session,
                                                                          StopSignal request_written) {
    return channel_handlers->prepare_initiator(std::move(session), std::move(request_written));
  };
  tasks.spawn(executor, run_egress_dispatcher({in.end_uuid, in.sessions, in.mapper.clone(), control, in.bearer, egress,
                                               scope, prepare_initiator}));

  ControlContext context = ControlContext::create(executor, in.sessions, control, channel_handlers, scope);
  // On the data path's strand, where the control stream and the handlers of its messages
  // live: a message reaches its handler without a trip to another thread and back.
  auto reading = handle_control_packets(control_stream, context);
  co_await run_on(executor, std::move(reading));

  // No reader of the capture buffer is left once this returns.
  capture.request_stop();
  capture.join();
  co_return Result<void>{};
}

// Stops every task, closes the endpoints and the edge connection, and waits for
// the tasks to end.
asio::awaitable<void> RunningSession::end() {
  scope.stop();
  if (dns_inject) dns_inject->close();
  if (pseudo_server) pseudo_server->close();
  if (pseudo_client) pseudo_client->close();
  edge.connection().close(0, "edge session ended");
  co_await tasks.wait_all();
}

asio::awaitable<Result<void>> run_session(EdgeSessionInputs& in, asio::any_io_executor executor,
                                          webtransport::Session edge, webtransport::Stream control_stream) {
  RunningSession running{
      in,      executor, std::move(edge), std::move(control_stream), StopSignal(executor), TaskGroup(executor),
      nullptr, nullptr,  nullptr};
  Result<void> outcome = co_await running.run();
  co_await running.end();
  co_return outcome;
}

}  // namespace

OpenChannelHandlersFactory channel_setup() {
  return [](const EdgeSessionHandles& handles) { return std::make_shared<ChannelSetup>(handles); };
}

asio::awaitable<Result<void>> establish_and_keep_connection(EdgeSessionInputs in) {
  // All work of the edge session runs on one strand: the edge connection, the inner
  // sessions' endpoints, and every channel instance's tasks. A packet then goes from
  // capture to the edge, and from the edge to injection, with each stream operation
  // completing in place instead of being handed to another thread and back.
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  const asio::any_io_executor executor = strand_on(in.data_path ? in.data_path : caller);
  in.shared_state.set_edge_connected(false);
  in.shared_state.set_edge_endpoint(std::nullopt);

  auto created = make_edge_client(executor, in);
  if (!created) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to create WebTransport endpoint");
    co_return fail("Endpoint creation failed");
  }
  std::shared_ptr<webtransport::Client> edge_client = *created;
  struct ClosesClient {
    std::shared_ptr<webtransport::Client> client;
    ~ClosesClient() { client->close(); }
  } closes_client{edge_client};

  if (in.edges.empty()) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "No Edge information available to connect");
    co_return fail("No Edge information available");
  }
  const EdgeInfo edge_info = in.edges.front();
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Connecting to Edge at {}", edge_info.edge_endpoint);
  auto connected = co_await edge_client->connect(edge_info.edge_endpoint);
  if (!connected) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to connect to Edge: {}", connected.error().message);
    co_return fail("Edge connection failed");
  }
  webtransport::Session edge = *connected;
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Connected to the Edge!");

  std::size_t cleared = 0;
  {
    auto sessions = co_await in.sessions->lock();
    cleared = sessions->clear();
  }
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Cleared {} stale sessions after new edge connection", cleared);

  in.shared_state.set_edge_connected(true);
  in.shared_state.set_edge_endpoint(edge_info.edge_endpoint);

  auto control_stream = co_await accept_control_stream(edge, in.control_stream_wait);
  if (!control_stream) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to open bidirectional stream: {}",
              control_stream.error().message);
    edge.connection().close(0, "no control stream");
    co_return fail("Stream opening failed");
  }
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Opened bidirectional stream for control channel");

  co_return co_await run_session(in, executor, edge, std::move(*control_stream));
}

}  // namespace bm::agent

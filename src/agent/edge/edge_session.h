#pragma once
// One edge session: the QUIC/WebTransport session this end keeps to its edge.
// It connects to the first edge of the list, accepts the control stream the
// edge opens, starts the session's tasks and the egress capture thread, and
// runs the control receive loop until the edge closes the connection or a read
// fails. Everything the session starts ends with it: when
// establish_and_keep_connection returns, its tasks have ended, its endpoints
// are closed and its capture thread has been joined.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/base/shared_state.h"
#include "agent/channel/channel_sessions.h"
#include "agent/channel/stream_maps.h"
#include "agent/control/control_queue.h"
#include "agent/dns/dns_server.h"
#include "agent/edge/edge_session_handles.h"
#include "agent/edge/open_channel_handlers.h"
#include "agent/edge/pseudo_server.h"
#include "agent/model/edge_info.h"
#include "agent/packet/channel_mapper.h"
#include "agent/packet/packet_handler.h"
#include "agent/tls/tls_configs.h"
#include "common/error.h"
#include "common/stop_signal.h"
#include "webtransport/client.h"
#include "webtransport/session.h"

namespace bm::agent {

// How long the edge has to open the control stream once the session is up.
inline constexpr std::chrono::milliseconds kControlStreamWait{10000};

using OpenChannelHandlersFactory = std::function<std::shared_ptr<OpenChannelHandlers>(const EdgeSessionHandles&)>;

// The channel set-up of the product.
OpenChannelHandlersFactory channel_setup();

struct EdgeSessionInputs {
  std::string end_uuid;
  std::vector<EdgeInfo> edges;  // only the first is tried
  PacketHandlerContext packet_context;
  // This end's certificate, key and CA certificates; a failure here fails
  // building the first endpoint.
  Result<EndTlsMaterial> tls;
  PendingStreams pending_streams;
  ChannelSessions sessions;
  DnsServer dns_table;
  ChannelMapper mapper;  // shares the maps that the refresh updates
  SharedState shared_state;
  std::string bearer;  // of the requests this end sends on the control stream
  OpenChannelHandlersFactory open_channel_handlers = channel_setup();
  std::chrono::milliseconds control_stream_wait = kControlStreamWait;
  std::chrono::milliseconds channel_setup_deadline = kChannelSetupDeadline;
  // Where the session's connections and channel instances work (on one strand); the
  // caller's executor when empty.
  asio::any_io_executor data_path;
};

// Success once the edge closed the connection or a control read failed; a
// failure with its message when a set-up step failed.
asio::awaitable<Result<void>> establish_and_keep_connection(EdgeSessionInputs inputs);

}  // namespace bm::agent

#pragma once
// What channel set-up needs of a running edge session. Copies share everything; tasks
// started for a channel instance join the session's task group and end with its scope.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/channel/channel_sessions.h"
#include "agent/channel/channel_setup_deadline.h"
#include "agent/channel/stream_maps.h"
#include "agent/control/control_queue.h"
#include "agent/packet/channel_mapper.h"
#include "agent/packet/packet_handler.h"
#include "common/stop_signal.h"
#include "common/task_group.h"
#include "webtransport/client.h"
#include "webtransport/session.h"

namespace bm::agent {

struct EdgeSessionHandles {
  std::string end_uuid;
  webtransport::Session edge;
  std::shared_ptr<webtransport::Client> pseudo_client;
  std::uint16_t pseudo_server_port = 0;
  StreamWaiters stream_waiters;
  PendingStreams pending_streams;
  ChannelSessions sessions;
  ChannelMapper mapper;
  PacketHandlerContext packet_context;
  ControlQueue control;
  std::string bearer;  // of the close requests this end sends
  StopSignal scope;
  TaskGroup tasks;
  // Bounds every wait of a channel instance's set-up, the responder's data-stream open
  // included: an edge that withholds stream credit must not park requests for ever.
  std::chrono::milliseconds channel_setup_deadline = kChannelSetupDeadline;

  // Starts task in the session's group on executor; it is cancelled when the session ends.
  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) const;
};

}  // namespace bm::agent

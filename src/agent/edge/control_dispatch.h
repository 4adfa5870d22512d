#pragma once
// Handling of the messages received on the control stream: each complete message is
// dispatched by its beginning (open request, close request, response by its Request
// header); the close-channel request and response are handled here, the open-channel
// messages by OpenChannelHandlers. Messages of one channel instance are handled in
// arrival order; different instances concurrently.
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/channel/channel_sessions.h"
#include "agent/control/control_queue.h"
#include "agent/edge/instance_queues.h"
#include "agent/edge/open_channel_handlers.h"
#include "common/error.h"
#include "common/stop_signal.h"

namespace bm::agent {

// What a control message needs of its edge session; copies share everything.
struct ControlContext {
  ChannelSessions sessions;
  ControlQueue control;
  std::shared_ptr<OpenChannelHandlers> open_handlers;
  StopSignal scope;  // the edge session's: handling ends with it
  std::shared_ptr<InstanceQueues> instance_queues;

  static ControlContext create(const asio::any_io_executor& executor, ChannelSessions sessions, ControlQueue control,
                               std::shared_ptr<OpenChannelHandlers> open_handlers, StopSignal scope);
};

// Takes one complete message (delimiter included) and starts its handling in the
// background, after the earlier messages of the same instance.
Result<void> handle_single_control_packet(std::string_view message, const ControlContext& context);

// The dispatch of one message to its handler.
asio::awaitable<void> handle_control_message(std::string message, ControlContext context);

asio::awaitable<void> handle_close_channel_request(std::string message, ControlContext context);
asio::awaitable<void> handle_close_channel_response(std::string message, ControlContext context);

}  // namespace bm::agent

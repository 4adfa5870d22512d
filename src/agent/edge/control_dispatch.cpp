/*
 * Sorts control messages by kind and runs each handler in the background. A message is first
 * posted to the queue of its channel instance, then classified again when its turn comes and
 * passed to the open-channel handlers or to the close handlers here. Both close handlers remove
 * sessions from the shared session map under its lock; replies leave through the control queue.
 */
#include "agent/edge/control_dispatch.h"

#include <optional>

#include "agent/base/agent_log.h"
#include "agent/control/control_protocol.h"

namespace bm::agent {
namespace {

// The instance a message belongs to, for ordering: the Channel-Instance-Id header, or the
// instance of a close request's path. Messages without one share the empty text.
std::string control_message_instance(std::string_view message) {
  switch (classify_control_message(message)) {
    case ControlMessageKind::CloseChannelRequest:
      return parse_close_channel_path(message).instance_id;
    case ControlMessageKind::OpenChannelRequest:
    case ControlMessageKind::Response:
      // A request and a response naming the same instance get the same key, so a close cannot
      // overtake an earlier open. A missing header puts the message in the shared empty-text
      // queue.
      return get_header_value(message, "Channel-Instance-Id").value_or("");
    case ControlMessageKind::Unknown:
      break;
  }
  return {};
}

}  // namespace

ControlContext ControlContext::create(const asio::any_io_executor& executor, ChannelSessions sessions,
                                      ControlQueue control, std::shared_ptr<OpenChannelHandlers> open_handlers,
                                      StopSignal scope) {
  // Must come before the return statement, which moves the scope away; the queues take their copy
  // first.
  auto queues = InstanceQueues::create(executor, scope);
  return ControlContext{std::move(sessions), std::move(control), std::move(open_handlers), std::move(scope),
                        std::move(queues)};
}

Result<void> handle_single_control_packet(std::string_view message, const ControlContext& context) {
  // The dump never shows the bearer.
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Handling control packet ==\n{}", redact_authorization(message));
  // The key is worked out here, before returning, so messages are queued in the order of the
  // calls. The text is copied because the view may end before the handler runs.
  context.instance_queues->post(control_message_instance(message),
                                [text = std::string(message), context]() -> asio::awaitable<void> {
                                  // The lambda is no coroutine itself: it calls one that takes its
                                  // arguments by value, so the running handler has its own copies
                                  // and does not depend on the lambda's captures.
                                  return handle_control_message(text, context);
                                });
  // Success means the message was queued; a failure in its handling is not reported here.
  return {};
}

asio::awaitable<void> handle_control_message(std::string message, ControlContext context) {
  switch (classify_control_message(message)) {
    case ControlMessageKind::OpenChannelRequest:
      // The context lives in this coroutine's frame and so keeps the handlers alive until the
      // awaited call ends.
      co_await context.open_handlers->handle_open_channel_request(std::move(message));
      co_return;
    case ControlMessageKind::CloseChannelRequest:
      co_await handle_close_channel_request(std::move(message), std::move(context));
      co_return;
    case ControlMessageKind::Response:
      // Leaves the switch, because a response needs a second choice by its Request header, made
      // below.
      break;
    case ControlMessageKind::Unknown:
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Unknown control packet type");
      co_return;
  }
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Detected BrindleMoors Response Packet");
  // A missing header becomes an empty text, which matches neither name and ends in the warning.
  std::string request = get_header_value(message, "Request").value_or("");
  if (request == "CloseChannel") {
    co_await handle_close_channel_response(std::move(message), std::move(context));
  } else if (request == "OpenChannel") {
    co_await context.open_handlers->handle_open_channel_response(std::move(message));
  } else {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Unknown Request-Type ({}) in BrindleMoors Response", request);
  }
}

asio::awaitable<void> handle_close_channel_request(std::string message, ControlContext context) {
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Handling Close Channel Request");
  ChannelPath path = parse_close_channel_path(message);
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Requested Channel UUID: {}, Instance ID: {}", path.channel_uuid,
            path.instance_id);
  // The session is chosen by its instance id alone; the channel UUID is only logged.
  bool found = false;
  {
    // The inner block releases the map's lock before a reply is sent, so a wait on the control
    // queue does not block others who need the sessions.
    auto map = co_await context.sessions->lock();
    // Removal ends the session (cancelled, send buffer closed) and counts its bytes once.
    found = map->remove_by_instance(path.instance_id) > 0;
    if (found) AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Cancelled tasks for Instance ID: {}", path.instance_id);
  }
  if (!found) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Channel session not found for Instance ID: {}", path.instance_id);
    co_await context.control.send(close_channel_not_found_response(path.instance_id));
    co_return;
  }
  // Built after the removal, so the OK is sent once the session is out of the map.
  std::string response = close_channel_ok_response(path.instance_id);
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "== Sending Close Channel response to server ==\r\n{}", response);
  if (!co_await context.control.send(std::move(response))) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to send response: control channel closed");
  }
}

asio::awaitable<void> handle_close_channel_response(std::string message, ControlContext context) {
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Handling Close Channel Response");
  // An unreadable status becomes 0. It serves the log alone and does not decide whether the
  // session is removed.
  std::uint16_t status = get_status_code_from_response(message).value_or(0);
  std::string instance = get_header_value(message, "Channel-Instance-Id").value_or("");
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Close Channel Response received for Instance ID: {}, Status Code: {}",
            instance, status);
  // A not-found answer closes the local session just as a success does.
  auto map = co_await context.sessions->lock();
  // Finding nothing is no error: the session may already have been removed on this side, so that
  // case is passed over silently.
  if (map->remove_by_instance(instance) > 0) {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Cancelled tasks for Instance ID: {}", instance);
  }
}

}  // namespace bm::agent

/*
 * Logs each open-channel message as a warning and finishes without a reply or any change of state.
 */
#include "agent/edge/channel_setup_pending.h"

#include <string_view>

#include "agent/core/agent_log.h"
#include "agent/edge/control_protocol.h"

namespace bm::agent {
namespace {

void log_ignored(std::string_view what, std::string_view direction, const std::string& message) {
  // A message without the header is still logged, with an empty instance.
  AGENT_LOG(BaseWebTransport, Warn, direction, "{} for instance {} ignored: channels are not built yet", what,
            get_header_value(message, "Channel-Instance-Id").value_or(""));
}

}  // namespace

asio::awaitable<void> ChannelSetupPending::handle_open_channel_request(std::string message) {
  log_ignored("Open-channel request", kDirResponder, message);
  // Makes the function a coroutine; without it there would be no awaitable to return.
  co_return;
}

asio::awaitable<void> ChannelSetupPending::handle_open_channel_response(std::string message) {
  log_ignored("Open-channel response", kDirInitiator, message);
  co_return;
}

}  // namespace bm::agent

#pragma once
// What channel set-up does for the edge session: the open-channel request (this end as
// responder), the open-channel response (this end as initiator), as the control
// dispatcher calls them, and the inner sessions that reach the pseudo WebTransport server.
#include <string>

#include <asio/awaitable.hpp>

#include "agent/channel/channel_session.h"
#include "common/stop_signal.h"
#include "webtransport/session.h"

namespace bm::agent {

class OpenChannelHandlers {
 public:
  virtual ~OpenChannelHandlers() = default;
  // Each completes once its effect on the channel sessions map is in place, or the
  // message was refused. Later control messages of the same instance wait for that, so
  // work that lasts as long as the instance must run in tasks the handler starts (and
  // ends with the edge session's scope), not inside the call.
  virtual asio::awaitable<void> handle_open_channel_request(std::string message) = 0;
  virtual asio::awaitable<void> handle_open_channel_response(std::string message) = 0;
  // Runs as soon as a new initiator instance's open-channel request is queued: work that
  // does not need the answer may start once request_written is stopped. The instance's
  // answer may come while it runs. Nothing by default.
  virtual asio::awaitable<void> prepare_initiator(ChannelSession /*session*/, StopSignal /*request_written*/) {
    co_return;
  }
  // Runs one inner session, accepted by the pseudo WebTransport server, until it ends.
  virtual asio::awaitable<void> handle_pseudo_webtransport_server_connection(webtransport::Session session) = 0;
};

}  // namespace bm::agent

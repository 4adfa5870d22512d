#pragma once
// The handlers of the open-channel request (this end as responder) and the open-channel
// response (this end as initiator), as the control dispatcher calls them. The channel
// set-up implements them with what it needs of the edge session.
#include <string>

#include <asio/awaitable.hpp>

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
};

}  // namespace bm::agent

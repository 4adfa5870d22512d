#pragma once
// The open-channel handlers used until channel set-up is built: each message is
// logged and left unanswered, so no channel comes up, while everything else of
// the edge session (close messages, DNS answers, the reaper) works.
#include "agent/edge/open_channel_handlers.h"

namespace bm::agent {

class ChannelSetupPending final : public OpenChannelHandlers {
 public:
  asio::awaitable<void> handle_open_channel_request(std::string message) override;
  asio::awaitable<void> handle_open_channel_response(std::string message) override;
};

}  // namespace bm::agent

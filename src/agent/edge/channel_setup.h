/*
 * Keeps what the set-up steps of one edge session share and offers them through the
 * OpenChannelHandlers interface, so the control dispatch can call them without knowing this class.
 */
#pragma once
// The channel set-up of one edge session: both ends' roles in opening a channel instance.
#include <memory>

#include "agent/edge/edge_session_handles.h"
#include "agent/edge/initiator_setup.h"
#include "agent/edge/open_channel_handlers.h"

namespace bm::agent {

class ChannelSetup final : public OpenChannelHandlers {
 public:
  explicit ChannelSetup(EdgeSessionHandles handles)
      : handles_(std::move(handles)), preparations_(make_initiator_preparations()) {}
  asio::awaitable<void> handle_open_channel_request(std::string message) override;
  asio::awaitable<void> handle_open_channel_response(std::string message) override;
  asio::awaitable<void> prepare_initiator(ChannelSession session, StopSignal request_written) override;
  asio::awaitable<void> handle_pseudo_webtransport_server_connection(webtransport::Session session) override;

 private:
  EdgeSessionHandles handles_;
  // Created empty-handed with the object, not passed in: a second ChannelSetup would not see the
  // preparations made through this one.
  InitiatorPreparations preparations_;
};

}  // namespace bm::agent

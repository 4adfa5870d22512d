#pragma once
// This end as the responder of a channel instance: the open-channel request from the
// initiator opens the data stream and the UDP relay socket and files a session under
// that socket's port; the inner session the initiator then opens through the relay
// reaches the pseudo WebTransport server, is checked to come from the channel's
// initiator, and carries the flow's packets, which are injected when the channel
// authorizes them.
#include <string>

#include <asio/awaitable.hpp>

#include "agent/channel/instance_receive_loop.h"
#include "agent/edge/edge_session_handles.h"
#include "webtransport/session.h"

namespace bm::agent {

// Answers the request once the instance's session and relay are in place; requests this
// end may not answer are logged and left unanswered.
asio::awaitable<void> handle_open_channel_request(EdgeSessionHandles handles, std::string request);

// Runs one inner session until it ends, then ends its channel instance.
asio::awaitable<void> handle_pseudo_webtransport_server_connection(EdgeSessionHandles handles,
                                                                   webtransport::Session inner);

// How the responder's receive loop words its lines.
const ReceiveLoopWords& responder_receive_words();

// The channel UUID of an open-channel request line, or an empty text.
std::string requested_channel_uuid(std::string_view request);

}  // namespace bm::agent

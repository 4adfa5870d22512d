#pragma once
// This end as the initiator of a channel instance, from the responder's open-channel
// response on: the data stream named by the response, the UDP relay socket and its relay
// tasks, the inner session to the responder through that socket, and then, in a task of
// its own, the receive loop that injects the responder's packets of this flow and the
// writer that sends the flow's captured packets.
#include <string>

#include <asio/awaitable.hpp>

#include "agent/edge/edge_session_handles.h"

namespace bm::agent {

// Completes once the instance is established in the channel sessions map, or set-up
// failed (logged; a failed instance is removed and closed with the edge).
asio::awaitable<void> handle_open_channel_response(EdgeSessionHandles handles, std::string response);

}  // namespace bm::agent

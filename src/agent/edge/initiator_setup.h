#pragma once
// This end as the initiator of a channel instance: while its open-channel request
// travels, the UDP relay socket and the inner session to the responder through it; from
// the responder's response on, the data stream named by the response and the relay tasks
// that carry the inner session over it, and then, in a task of
// its own, the receive loop that injects the responder's packets of this flow and the
// writer that sends the flow's captured packets.
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/channel/channel_session.h"
#include "agent/edge/edge_session_handles.h"
#include "common/stop_signal.h"

namespace bm::agent {

// What an initiator instance set up before its answer came (see initiator_setup.cpp).
struct InitiatorPreparation;
// The preparations no answer has taken yet, by instance id; used on the edge session's
// strand only.
using InitiatorPreparations = std::shared_ptr<std::map<std::string, std::shared_ptr<InitiatorPreparation>>>;
InitiatorPreparations make_initiator_preparations();

// Once request_written is stopped, sets up what the new initiator session's instance
// can before the responder answers: the UDP relay socket and the inner session through
// it, whose first flight then waits for the data stream. Completes when the inner session
// is open or failed; the answer's handling takes it over as soon as the answer comes.
// Without it the answer's handling does all of it.
asio::awaitable<void> prepare_initiator(EdgeSessionHandles handles, InitiatorPreparations preparations,
                                        ChannelSession session, StopSignal request_written);

// Completes once the instance is established in the channel sessions map, or set-up
// failed (logged; a failed instance is removed and closed with the edge).
asio::awaitable<void> handle_open_channel_response(EdgeSessionHandles handles, InitiatorPreparations preparations,
                                                   std::string response);

}  // namespace bm::agent

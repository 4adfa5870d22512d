#pragma once
// The relay tasks of one channel instance, started the same way by both ends once the
// data stream and the UDP relay socket are there: the receive task (data stream to the
// socket), the UDP relay reader (socket to the relay queue) and the data stream writer
// (relay queue to the data stream). They end with the session's cancelled flag or the
// edge session.
#include <asio/ip/udp.hpp>

#include "agent/channel/channel_session.h"
#include "agent/edge/edge_session_handles.h"
#include "common/error.h"

namespace bm::agent {

// session holds the data stream pair and, in udp_socket, its own descriptor of socket.
// Fails when no further descriptor of the socket can be made; nothing was started then.
Result<void> start_instance_relay(const EdgeSessionHandles& handles, const ChannelSession& session,
                                  asio::ip::udp::socket& socket);

}  // namespace bm::agent

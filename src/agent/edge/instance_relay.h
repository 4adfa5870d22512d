#pragma once
// The relay tasks of one channel instance, started the same way by both ends once the
// data stream and the UDP relay socket are there: the receive task (data stream to the
// socket), the UDP relay reader (socket to the relay queue) and the data stream writer
// (relay queue to the data stream). The initiator starts the reader before the data
// stream is there: what its inner session sends meanwhile waits in the queue. They end
// with the session's cancelled flag or the edge session.
#include <memory>

#include <asio/ip/udp.hpp>

#include "agent/channel/channel_session.h"
#include "agent/channel/data_stream_relay.h"
#include "agent/edge/edge_session_handles.h"
#include "common/error.h"

namespace bm::agent {

// session holds the data stream pair and, in udp_socket, its own descriptor of socket.
// Fails when no further descriptor of the socket can be made; nothing was started then.
Result<void> start_instance_relay(const EdgeSessionHandles& handles, const ChannelSession& session,
                                  asio::ip::udp::socket& socket);

// The UDP relay reader alone, on a descriptor of its own; the queue it fills.
Result<std::shared_ptr<RelayQueue>> start_relay_reader(const EdgeSessionHandles& handles,
                                                       const ChannelSession& session, asio::ip::udp::socket& socket);
// The two tasks that need the data stream: session holds it and udp_socket.
void start_stream_relays(const EdgeSessionHandles& handles, const ChannelSession& session,
                         std::shared_ptr<RelayQueue> queue);

}  // namespace bm::agent

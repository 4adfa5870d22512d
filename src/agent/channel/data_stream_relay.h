#pragma once
// The relay that carries an inner session between two ends: each end gives its side of
// the inner session a UDP relay socket on 127.0.0.1 and carries the datagrams over the
// data stream of its edge session, one length-prefixed frame per datagram.
//   outbound: UDP relay socket -> UDP relay reader -> relay queue -> data stream writer
//   inbound:  data stream -> receive_task_for_channel -> UDP relay socket -> local peer
// Every task here ends when the session's cancelled flag is set (noticed within 5 s),
// when its stream or queue ends, or on an error.
#include <cstdint>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/udp.hpp>

#include "agent/channel/channel_session.h"
#include "common/error.h"

namespace bm::agent {

inline constexpr std::size_t kRelayQueueCapacity = 64;

// Frames from the UDP relay reader to the data stream writer; either side closes it when
// it ends, which ends the other.
using RelayQueue = asio::experimental::concurrent_channel<void(std::error_code, Frame)>;
std::shared_ptr<RelayQueue> make_relay_queue(const asio::any_io_executor& executor);

// A UDP socket on 127.0.0.1 connected to the one local peer it relays for (127.0.0.1 at
// peer_port), so that datagrams of any other sender are never relayed.
Result<asio::ip::udp::socket> bind_relay_socket(const asio::any_io_executor& executor, std::uint16_t peer_port);
// Another descriptor of the same socket, for a task that uses it on its own.
Result<asio::ip::udp::socket> duplicate_socket(const asio::any_io_executor& executor, asio::ip::udp::socket& socket);

// Inbound: frames read from the session's data stream go out of its udp_socket as one
// datagram each. A frame announcing more than 65,536 bytes cancels the session.
asio::awaitable<void> receive_task_for_channel(ChannelSession session);

// Outbound: each datagram arriving on socket is framed onto the queue, waiting while the
// queue is full. Looks at the flag at least every 500 ms. Run it on a strand of its own.
asio::awaitable<void> run_udp_relay_reader(SharedFlag cancelled, std::shared_ptr<RelayQueue> queue,
                                           asio::ip::udp::socket socket);

// Writes the queue's frames to the data stream's send half until the queue closes, the
// flag is set or a write fails.
asio::awaitable<void> run_data_stream_writer(bool is_initiator, SharedFlag cancelled,
                                             std::shared_ptr<RelayQueue> queue, SharedSendHalf send);

}  // namespace bm::agent

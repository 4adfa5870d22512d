#pragma once
// The relay that carries an inner session between two ends: each end gives its side of
// the inner session a UDP relay socket on 127.0.0.1 and carries the datagrams over the
// data stream of its edge session, one length-prefixed frame per datagram.
//   outbound: UDP relay socket -> UDP relay reader -> relay queue -> data stream writer
//   inbound:  data stream -> receive_task_for_channel -> UDP relay socket -> local peer
// Every task here runs under the session's cancellation and ends at once when the
// instance is cancelled, when its stream or queue ends, or on an error. Run them on the
// session's strand.
#include <cstdint>
#include <memory>
#include <vector>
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
// it ends, which ends the other. The writer hands the buffers of written frames back to
// a pool the readers of all instances share, so a relayed datagram costs no allocation
// and a quiet instance keeps no spare buffers of its own.
class RelayQueue {
 public:
  explicit RelayQueue(const asio::any_io_executor& executor) : frames(executor, kRelayQueueCapacity) {}
  void close() { frames.close(); }

  asio::experimental::concurrent_channel<void(std::error_code, Frame)> frames;
};
std::shared_ptr<RelayQueue> make_relay_queue(const asio::any_io_executor& executor);

// A UDP socket on 127.0.0.1 connected to the one local peer it relays for (127.0.0.1 at
// peer_port), so that datagrams of any other sender are never relayed; its buffers hold
// a fast inner connection's bursts.
Result<asio::ip::udp::socket> bind_relay_socket(const asio::any_io_executor& executor, std::uint16_t peer_port);
// Another descriptor of the same socket, non-blocking, for a task that uses it on its own.
Result<asio::ip::udp::socket> duplicate_socket(const asio::any_io_executor& executor, asio::ip::udp::socket& socket);

// Inbound: frames read from the session's data stream go out of its udp_socket as one
// datagram each. A frame announcing more than 65,536 bytes cancels the session.
asio::awaitable<void> receive_task_for_channel(ChannelSession session);

// Outbound: each datagram arriving on socket is framed onto the queue, waiting while the
// queue is full. Drains every waiting datagram per wake-up and sleeps until the next.
asio::awaitable<void> run_udp_relay_reader(ChannelSession session, std::shared_ptr<RelayQueue> queue,
                                           asio::ip::udp::socket socket);

// Writes the queue's frames to the data stream's send half until the queue closes, the
// instance is cancelled or a write fails. Frames waiting together go in one write.
asio::awaitable<void> run_data_stream_writer(ChannelSession session, std::shared_ptr<RelayQueue> queue,
                                             SharedSendHalf send);

}  // namespace bm::agent

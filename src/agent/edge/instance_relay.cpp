/*
 * Starts the coroutines that move one instance's traffic between its UDP relay socket and its data
 * stream. The reader fills a relay queue that the writer empties into the stream, while the
 * receive task serves the other direction. Each is bound to the edge session's scope and joins its
 * task group.
 */
#include "agent/edge/instance_relay.h"

#include "agent/channel/data_stream_relay.h"

namespace bm::agent {
namespace {

asio::awaitable<void> until_session_ends(StopSignal scope, asio::awaitable<void> task) {
  co_await scope.until_stopped(std::move(task));
}

}  // namespace

void EdgeSessionHandles::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) const {
  tasks.spawn(executor, until_session_ends(scope, std::move(task)));
}

Result<std::shared_ptr<RelayQueue>> start_relay_reader(const EdgeSessionHandles& handles,
                                                       const ChannelSession& session, asio::ip::udp::socket& socket) {
  // The instance's strand: a datagram goes from the reader through the queue to the
  // writer without a thread hand-off.
  auto executor = session.executor ? session.executor : socket.get_executor();
  // The reader owns this descriptor, so the caller's socket may go away while it runs.
  auto reader_socket = duplicate_socket(executor, socket);
  if (!reader_socket) return std::unexpected(reader_socket.error());
  auto queue = make_relay_queue(executor);
  handles.spawn(executor, run_udp_relay_reader(session, queue, std::move(*reader_socket)));
  return queue;
}

void start_stream_relays(const EdgeSessionHandles& handles, const ChannelSession& session,
                         std::shared_ptr<RelayQueue> queue) {
  // On the queue's strand, where the reader runs.
  const asio::any_io_executor executor = queue->frames.get_executor();
  // The queue is moved away here, so its executor had to be fetched first.
  handles.spawn(executor, run_data_stream_writer(session, std::move(queue), session.stream_pair->send_stream));
  handles.spawn(executor, receive_task_for_channel(session));
}

Result<void> start_instance_relay(const EdgeSessionHandles& handles, const ChannelSession& session,
                                  asio::ip::udp::socket& socket) {
  // The reader comes first because it is the step that can fail.
  auto queue = start_relay_reader(handles, session, socket);
  if (!queue) return std::unexpected(queue.error());
  start_stream_relays(handles, session, std::move(*queue));
  return {};
}

}  // namespace bm::agent

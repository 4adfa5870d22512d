/*
 * Creates, stops and describes channel instances. create allocates the shared parts that later
 * copies of the session point to, so cancel on one copy reaches the tasks of all. Tasks run
 * through until_cancelled, which ties them to the stop signal that cancel fires.
 */
#include "agent/channel/channel_session.h"

#include <fmt/format.h>

#include "agent/model/debug_text.h"
#include "common/memory_return.h"
#include "common/strand.h"

namespace bm::agent {

ChannelSession ChannelSession::create(const asio::any_io_executor& executor, bool is_initiator,
                                      std::chrono::system_clock::time_point created) {
  ChannelSession session;
  session.executor = strand_on(executor);
  session.is_initiator = is_initiator;
  session.created = created;
  session.last_updated = make_async_guarded<std::chrono::system_clock::time_point>(executor, created);
  session.send_buffer = std::make_shared<SendBuffer>(executor);
  // A new counter for each session is also its identity: shares_state_with compares this pointer.
  session.bytes_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  session.bytes_received = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Every task of the instance holds the flag: when the last lets go, the instance's
  // buffers are freed, and the memory can go back to the system.
  session.cancelled = std::shared_ptr<std::atomic<bool>>(new std::atomic<bool>(false), [](std::atomic<bool>* flag) {
    delete flag;
    note_memory_released();
  });
  session.cancellation.emplace(executor);
  session.tcp_closing = std::make_shared<std::atomic<bool>>(false);
  session.bytes_counted = std::make_shared<std::atomic<bool>>(false);
  return session;
}

// The flag is set before the waiting tasks are woken, so a task that wakes finds it already true.
// In the other order it could see false and carry on.
void ChannelSession::cancel() const {
  cancelled->store(true);
  if (cancellation) cancellation->stop();
  send_buffer->close();
}

asio::awaitable<void> ChannelSession::until_cancelled(asio::awaitable<void> task) const {
  // A session not made by create may have no stop signal; its task then simply runs to its end.
  if (!cancellation) {
    co_await std::move(task);
    co_return;
  }
  co_await cancellation->until_stopped(std::move(task));
}

asio::awaitable<void> ChannelSession::mark_updated() const {
  // Taken before waiting for the lock, so the time recorded is that of the use, not of getting the
  // lock.
  auto now = std::chrono::system_clock::now();
  *(co_await last_updated->lock()) = now;
}

// Needs a session made by create: last_updated, the send buffer, the counters and the flags are
// dereferenced without a null check. The executor, cancellation and bytes_counted are not shown.
std::string to_string(const ChannelSession& s) {
  // last_updated is shown only when it can be read without waiting.
  std::string last_updated = "<locked>";
  // The guard lives only for this statement, so the lock is free again before the long format
  // below.
  if (auto locked = s.last_updated->try_lock()) last_updated = debug_value(**locked);
  // The arguments must keep the order of the names in the text, since the placeholders are filled
  // by position. Doubled braces print as single ones, so an initiator's text starts
  // "ChannelSession { is_initiator: true".
  return fmt::format(
      "ChannelSession {{ is_initiator: {}, is_established: {}, webtransport_port: {}, udp_socket: {}, "
      "pseudo_wt_fwd_socket: {}, channel_uuid: {}, instance_uuid: {}, initiator_end_uuid: {}, responder_end_uuid: {}, stream_pair: {}, "
      "created: {}, last_updated: {}, send_buffer: {}, initiator_ipv4_octets: {}, responder_ipv4_octets: {}, "
      "bytes_sent: {}, bytes_received: {}, cancelled: {}, tcp_closing: {} }}",
      s.is_initiator, s.is_established, debug_value(s.webtransport_port), s.udp_socket ? "Some(UdpSocket)" : "None",
      s.pseudo_wt_fwd_socket ? "Some(UdpSocket)" : "None",
      debug_value(s.channel_uuid), debug_value(s.instance_uuid), debug_value(s.initiator_end_uuid),
      debug_value(s.responder_end_uuid), s.stream_pair ? "Some(" + to_string(*s.stream_pair) + ")" : "None",
      debug_value(s.created), last_updated, to_string(*s.send_buffer), debug_value(s.initiator_ipv4_octets),
      debug_value(s.responder_ipv4_octets), s.bytes_sent->load(), s.bytes_received->load(), s.cancelled->load(),
      s.tcp_closing->load());
}

}  // namespace bm::agent

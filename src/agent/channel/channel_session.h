#pragma once
// One channel instance. Copies share the live parts (sockets, stream halves,
// last_updated, send buffer, counters and flags), so a copy taken out of the map and
// acted on after the map's lock is released still acts on the live instance.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "agent/channel/send_buffer.h"
#include "agent/channel/stream_pair.h"
#include "common/async_mutex.h"
#include "common/stop_signal.h"
#include "common/ipv4.h"

namespace bm::agent {

using SharedUdpSocket = std::shared_ptr<AsyncGuarded<asio::ip::udp::socket>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct ChannelSession {
  // The strand every task of the instance runs on: they hand packets to each other
  // without crossing threads and never run at the same time. It is the edge session's
  // strand, which its connections' work shares, when the session is created there.
  asio::any_io_executor executor;
  bool is_initiator = false;
  bool is_established = false;
  // Where datagrams arriving on the data stream are delivered on this host.
  std::optional<std::uint16_t> webtransport_port;
  SharedUdpSocket udp_socket;  // the UDP relay socket; null when absent
  // A forwarding socket that no part of the channel set-up uses: always null. Kept so
  // that a session's text names every field the diagnostic lines are read against.
  std::shared_ptr<asio::ip::udp::socket> pseudo_wt_fwd_socket;
  std::optional<std::string> channel_uuid;
  std::optional<std::string> instance_uuid;
  std::optional<std::string> initiator_end_uuid;
  std::optional<std::string> responder_end_uuid;
  std::optional<StreamPair> stream_pair;
  std::chrono::system_clock::time_point created;
  std::shared_ptr<AsyncGuarded<std::chrono::system_clock::time_point>> last_updated;
  std::shared_ptr<SendBuffer> send_buffer;
  std::optional<Ipv4Address> initiator_ipv4_octets;
  std::optional<Ipv4Address> responder_ipv4_octets;
  SharedCounter bytes_sent;
  SharedCounter bytes_received;
  SharedFlag cancelled;  // the one stop signal of every task of the instance
  // Stopped together with cancelled: wakes the tasks that wait on the instance's streams.
  std::optional<StopSignal> cancellation;
  SharedFlag tcp_closing;
  // Set once the two counters have been added to the totals of removed sessions, so
  // that sessions removed by several paths at once are counted exactly once.
  SharedFlag bytes_counted;

  // A session with fresh shared parts: executor when it is a strand, else a new strand
  // on it; empty
  // open send buffer, counters 0, flags clear, last_updated = created.
  static ChannelSession create(const asio::any_io_executor& executor, bool is_initiator,
                               std::chrono::system_clock::time_point created = std::chrono::system_clock::now());

  // Stops every task of the instance: sets cancelled and closes the send buffer.
  void cancel() const;
  // Runs task until it ends or the instance is cancelled. Cancelling completes the wait
  // the task is in as cancelled, so the task sees the flag at once and ends in its own
  // words; an idle task costs nothing while it waits. Never started once cancelled.
  asio::awaitable<void> until_cancelled(asio::awaitable<void> task) const;
  // Sets last_updated to now: the instance is in use.
  asio::awaitable<void> mark_updated() const;
  // True when both are copies of the same live instance.
  bool shares_state_with(const ChannelSession& other) const { return bytes_sent == other.bytes_sent; }
};

// Every field in order, as name and value ("ChannelSession { is_initiator: true, ... }").
std::string to_string(const ChannelSession& session);

}  // namespace bm::agent

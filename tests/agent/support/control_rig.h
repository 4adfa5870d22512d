#pragma once
// One edge session's control side on a single-threaded io_context, for tests of the
// control handlers and the reaper: the channel sessions map, the control queue with a
// reader that records what would go to the edge, and the edge session's scope.
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_future.hpp>

#include "agent/channel/channel_sessions.h"
#include "agent/control/control_queue.h"
#include "common/stop_signal.h"

namespace bm::agent {

// A packet key of the given protocol (ports only for TCP and UDP).
inline SessionKey packet_key(std::optional<std::uint8_t> protocol, std::uint16_t local_port) {
  SessionKey key;
  key.protocol = protocol;
  key.my_ip = asio::ip::make_address("127.0.0.1");
  key.peer_ip = asio::ip::make_address("10.0.0.2");
  if (protocol == 6 || protocol == 17) {
    key.my_port = local_port;
    key.peer_port = 8080;
  }
  return key;
}

struct SessionSpec {
  bool initiator = true;
  bool established = true;
  std::string instance;  // and the channel "c-{instance}"
  bool without_ids = false;  // neither instance nor channel id
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

class ControlRig {
 public:
  ControlRig() { asio::co_spawn(io, scope.until_stopped(play_edge()), asio::detached); }
  ~ControlRig() {
    scope.stop();
    settle();
  }
  ControlRig(const ControlRig&) = delete;
  ControlRig& operator=(const ControlRig&) = delete;

  // Runs every handler that is ready, until none is left (no timers are involved).
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // Runs task and everything it set off until nothing is ready any more.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    settle();
    return result.get();
  }

  ChannelSession add(const SessionKey& key, const SessionSpec& spec,
                     std::chrono::system_clock::time_point created = std::chrono::system_clock::now()) {
    ChannelSession session = ChannelSession::create(io.get_executor(), spec.initiator, created);
    session.is_established = spec.established;
    if (!spec.without_ids) {
      session.channel_uuid = "c-" + spec.instance;
      session.instance_uuid = spec.instance;
    }
    session.bytes_sent->store(spec.sent);
    session.bytes_received->store(spec.received);
    auto insert = [&]() -> asio::awaitable<void> { (co_await sessions->lock())->insert(key, session); };
    run(insert());
    return session;
  }

  std::size_t session_count() {
    auto count = [&]() -> asio::awaitable<std::size_t> { co_return (co_await sessions->lock())->size(); };
    return run(count());
  }

  asio::io_context io;
  SharedState state = SharedState::create();
  ChannelSessions sessions = make_channel_sessions(io.get_executor(), state);
  ControlQueue control{io.get_executor()};
  StopSignal scope{io.get_executor()};
  std::vector<std::string> sent;  // messages taken from the control queue, in order
  // What the edge does with each message after recording it (answers, for example).
  std::function<asio::awaitable<void>(const std::string&)> on_message;

 private:
  // Plays the edge's side of the control stream: takes every queued message.
  asio::awaitable<void> play_edge() {
    for (;;) {
      auto queued = co_await control.receive();
      sent.push_back(std::move(queued.text));
      // Taken is written, as far as the sender can tell.
      if (queued.written) queued.written->stop();
      if (on_message) co_await on_message(sent.back());
    }
  }
};

}  // namespace bm::agent

#include "agent/channel/session_reaper.h"

#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/base/agent_log.h"
#include "agent/control/control_protocol.h"
#include "agent/model/debug_text.h"
#include "agent/packet/frame_buffer_pool.h"
#include "common/memory_return.h"

namespace bm::agent {
namespace {

using std::chrono::system_clock;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

// An established initiator session found idle, with what closing it needs.
struct IdleEntry {
  std::string channel_uuid;
  std::string instance_uuid;
  ChannelSession session;
};

// Elapsed time from then to now; a then in the future (a clock step) counts as none.
bool older_than(system_clock::time_point then, system_clock::time_point now, system_clock::duration limit) {
  return now > then && now - then > limit;
}

// True while the session has not come up: an initiator session until its inner session is
// up (established); a responder session, marked established at creation, until its first
// packet moves it off its relay-port key. Without the second rule a responder whose
// initiator never connected would stay for ever.
bool not_yet_up(const SessionKey& key, const ChannelSession& session) {
  return !session.is_established || (!session.is_initiator && key.udp_port.has_value());
}

// False when the edge session ended meanwhile.
asio::awaitable<bool> pause(const SessionReaperInputs& in, std::chrono::milliseconds duration) {
  auto slept = co_await in.scope.until_stopped(in.clock->sleep(duration));
  co_return slept.has_value() && !in.scope.stopped();
}

asio::awaitable<void> reap_stale(const SessionReaperInputs& in) {
  auto now = in.clock->now();
  auto map = co_await in.sessions->lock();
  std::vector<SessionKey> keys;
  for (const auto& [key, session] : map->entries()) {
    if (not_yet_up(key, session) && older_than(session.created, now, kReaperStaleAge)) keys.push_back(key);
  }
  for (const auto& key : keys) {
    // remove() ends the session and counts its bytes once; none when it is already gone.
    if (auto session = map->remove(key)) {
      AGENT_LOG(ChannelSession, Info, kDirNone, "Reaped stale non-established session: {}",
                debug_value(session->instance_uuid));
    }
  }
}

asio::awaitable<void> reap_cancelled_responders(const SessionReaperInputs& in) {
  auto map = co_await in.sessions->lock();
  std::vector<SessionKey> keys;
  for (const auto& [key, session] : map->entries()) {
    if (!session.is_initiator && session.cancelled->load()) keys.push_back(key);
  }
  for (const auto& key : keys) {
    if (auto session = map->remove(key)) {
      AGENT_LOG(ChannelSession, Info, kDirResponder, "Reaped cancelled responder session: {}",
                debug_value(session->instance_uuid));
    }
  }
}

asio::awaitable<std::vector<IdleEntry>> collect_idle(const SessionReaperInputs& in) {
  auto now = in.clock->now();
  std::vector<IdleEntry> idle;
  auto map = co_await in.sessions->lock();
  for (const auto& [key, session] : map->entries()) {
    if (!session.is_initiator || !session.is_established) continue;
    auto limit = idle_limit(key.protocol, session.tcp_closing->load());
    // Never wait for a session while holding the map: a busy one is judged next pass.
    auto last_updated = session.last_updated->try_lock();
    if (!last_updated || !older_than(**last_updated, now, limit)) continue;
    if (!session.channel_uuid || !session.instance_uuid) continue;
    idle.push_back({*session.channel_uuid, *session.instance_uuid, session});
  }
  co_return idle;
}

asio::awaitable<bool> instance_present(const SessionReaperInputs& in, const std::string& instance) {
  auto map = co_await in.sessions->lock();
  co_return map->find_by_instance(instance).has_value();
}

// Closes one idle session through the edge; false when the reaper has to end.
asio::awaitable<bool> close_idle(const SessionReaperInputs& in, const IdleEntry& entry) {
  AGENT_LOG(ChannelSession, Info, kDirInitiator, "Idle session detected, sending close request for Instance ID: {}",
            entry.instance_uuid);
  if (!co_await in.control.send(close_channel_request(entry.channel_uuid, entry.instance_uuid, in.bearer))) {
    if (!in.scope.stopped()) AGENT_LOG(ChannelSession, Error, kDirInitiator, "Control channel closed, stopping reaper");
    co_return false;
  }
  // The close-channel response handler removes the session when the answer comes.
  auto deadline = in.clock->monotonic_now() + kReaperCloseWait;
  for (;;) {
    if (!co_await pause(in, kReaperPollInterval)) co_return false;
    if (!co_await instance_present(in, entry.instance_uuid)) {
      AGENT_LOG(ChannelSession, Info, kDirInitiator, "Idle session closed by response for Instance ID: {}",
                entry.instance_uuid);
      co_return true;
    }
    if (in.clock->monotonic_now() >= deadline) break;
  }
  AGENT_LOG(ChannelSession, Warn, kDirInitiator, "Close response timed out for Instance ID: {}, forcing cleanup",
            entry.instance_uuid);
  entry.session.cancel();
  // Bytes are counted by the removal, so only for what is still there to remove.
  auto map = co_await in.sessions->lock();
  map->remove_by_instance(entry.instance_uuid);
  co_return true;
}

}  // namespace

std::chrono::seconds idle_limit(std::optional<std::uint8_t> protocol, bool tcp_closing) {
  using namespace std::chrono_literals;
  if (protocol == kTcp) return tcp_closing ? 30s : 300s;
  if (protocol == kUdp) return 120s;
  return 30s;
}

asio::awaitable<void> SystemReaperClock::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> run_session_reaper(SessionReaperInputs inputs) {
  while (co_await pause(inputs, kReaperPeriod)) {
    // What the instances that ended since the last pass held is free by now, and so are
    // the frame buffers kept for traffic that has stopped.
    if (captured_frame_buffers().release_idle()) note_memory_released();
    return_released_memory();
    co_await reap_stale(inputs);
    co_await reap_cancelled_responders(inputs);
    for (const auto& entry : co_await collect_idle(inputs)) {
      if (!co_await close_idle(inputs, entry)) co_return;
    }
  }
}

}  // namespace bm::agent

#include "agent/channel/session_reaper.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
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

// True when a session in the map was created after since: new flows are being set up.
asio::awaitable<bool> created_since(const SessionReaperInputs& in, system_clock::time_point since) {
  auto map = co_await in.sessions->lock();
  co_return std::ranges::any_of(map->entries(), [since](const auto& entry) { return entry.second.created > since; });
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

// An idle session whose close request went out, with the end of its wait for the answer.
struct PendingClose {
  IdleEntry entry;
  std::chrono::steady_clock::time_point deadline;
};

// Drops from pending, as answered, every instance no longer in the map; gives the signal
// of the next removal, taken under the same lock.
asio::awaitable<StopSignal> drop_answered(const SessionReaperInputs& in, std::vector<PendingClose>& pending) {
  auto executor = co_await asio::this_coro::executor;
  auto map = co_await in.sessions->lock();
  StopSignal next_removal = map->next_removal(executor);
  std::unordered_set<std::string_view> present;
  for (const auto& [key, session] : map->entries()) {
    if (session.instance_uuid) present.insert(*session.instance_uuid);
  }
  std::erase_if(pending, [&](const PendingClose& close) {
    if (present.contains(close.entry.instance_uuid)) return false;
    AGENT_LOG(ChannelSession, Info, kDirInitiator, "Idle session closed by response for Instance ID: {}",
              close.entry.instance_uuid);
    return true;
  });
  co_return next_removal;
}

// Cleans up by itself after every session whose answer is overdue.
asio::awaitable<void> force_overdue(const SessionReaperInputs& in, std::vector<PendingClose>& pending) {
  const auto now = in.clock->monotonic_now();
  std::vector<IdleEntry> overdue;
  std::erase_if(pending, [&](PendingClose& close) {
    if (close.deadline > now) return false;
    overdue.push_back(std::move(close.entry));
    return true;
  });
  if (overdue.empty()) co_return;
  for (const auto& entry : overdue) {
    AGENT_LOG(ChannelSession, Warn, kDirInitiator, "Close response timed out for Instance ID: {}, forcing cleanup",
              entry.instance_uuid);
    entry.session.cancel();
  }
  // Bytes are counted by the removal, so only for what is still there to remove.
  auto map = co_await in.sessions->lock();
  for (const auto& entry : overdue) map->remove_by_instance(entry.instance_uuid);
}

// Waits for the answers to every close request of a pass at once: the close-channel
// response handler removes a session when its answer comes, and each removal wakes the
// wait. False when the edge session ended meanwhile.
asio::awaitable<bool> await_answers(const SessionReaperInputs& in, std::vector<PendingClose> pending) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    StopSignal next_removal = co_await drop_answered(in, pending);
    co_await force_overdue(in, pending);
    if (pending.empty()) co_return true;
    auto earliest = std::ranges::min(pending, {}, &PendingClose::deadline).deadline;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - in.clock->monotonic_now());
    auto either = next_removal.wait() || in.clock->sleep(left);
    auto woken = co_await in.scope.until_stopped(std::move(either));
    if (!woken || in.scope.stopped()) co_return false;
  }
}

// Closes the pass's idle sessions through the edge: the requests go out in turn, then
// their answers are awaited together. False when the reaper has to end.
asio::awaitable<bool> close_idle(const SessionReaperInputs& in, std::vector<IdleEntry> idle) {
  std::vector<PendingClose> pending;
  for (auto& entry : idle) {
    AGENT_LOG(ChannelSession, Info, kDirInitiator, "Idle session detected, sending close request for Instance ID: {}",
              entry.instance_uuid);
    if (!co_await in.control.send(close_channel_request(entry.channel_uuid, entry.instance_uuid, in.bearer))) {
      if (!in.scope.stopped()) AGENT_LOG(ChannelSession, Error, kDirInitiator, "Control channel closed, stopping reaper");
      co_return false;
    }
    pending.push_back({std::move(entry), in.clock->monotonic_now() + kReaperCloseWait});
  }
  co_return co_await await_answers(in, std::move(pending));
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
  auto previous_pass = inputs.clock->now();
  int trims_put_off = 0;
  while (co_await pause(inputs, kReaperPeriod)) {
    const auto pass = inputs.clock->now();
    // What the instances that ended since the last pass held is free by now, and so are
    // the frame buffers kept for traffic that has stopped.
    const bool captured_released = captured_frame_buffers().release_idle();
    if (relayed_frame_buffers().release_idle() || captured_released) note_memory_released();
    // Handing pages back walks the whole heap and unmaps it page by page on this thread,
    // which carries every flow of the edge session: while new flows are being set up it
    // would hold them up, and they would fault the pages straight back in. It waits for a
    // pass without new sessions, but not for ever under steady traffic.
    if (trims_put_off >= kReaperTrimPutOffPasses || !co_await created_since(inputs, previous_pass)) {
      return_released_memory();
      trims_put_off = 0;
    } else {
      ++trims_put_off;
    }
    previous_pass = pass;
    co_await reap_stale(inputs);
    co_await reap_cancelled_responders(inputs);
    auto idle = co_await collect_idle(inputs);
    if (!idle.empty() && !co_await close_idle(inputs, std::move(idle))) co_return;
  }
}

}  // namespace bm::agent

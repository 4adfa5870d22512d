#pragma once
// The session reaper of one edge session: every 5 s it hands freed memory back while no
// new flows are being set up, removes sessions that never came up, removes cancelled
// responder sessions, and closes idle initiator sessions through a close-channel request,
// cleaning up by itself when no answer comes within 10 s. The idle sessions of a pass are
// closed together: their requests go out in turn and the reaper sleeps until an answer
// removes one or the earliest wait runs out. It ends with the edge session's scope, or
// when a close request can no longer be queued.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/channel/channel_sessions.h"
#include "agent/channel/channel_setup_deadline.h"
#include "agent/control/control_queue.h"
#include "common/stop_signal.h"

namespace bm::agent {

inline constexpr std::chrono::milliseconds kReaperPeriod{5000};
// A session that has not come up within the set-up deadline is removed: an initiator
// session not yet established, or a responder session still waiting for its first packet.
inline constexpr std::chrono::milliseconds kReaperStaleAge = kChannelSetupDeadline;
inline constexpr std::chrono::milliseconds kReaperCloseWait{10000};
// Freed memory goes back to the system on a pass that finds no session created since the
// previous one, or after this many passes that did.
inline constexpr int kReaperTrimPutOffPasses = 12;

// How long an established initiator session may stay without an egress packet, by the
// protocol of its key.
std::chrono::seconds idle_limit(std::optional<std::uint8_t> protocol, bool tcp_closing);

// The reaper's view of time; tests replace it so that no test waits for real seconds.
class ReaperClock {
 public:
  virtual ~ReaperClock() = default;
  // The wall clock that session creation and last-use times are taken from.
  virtual std::chrono::system_clock::time_point now() = 0;
  // A monotonic clock for the close wait's deadline.
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  // Cancellable.
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

class SystemReaperClock final : public ReaperClock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
};

struct SessionReaperInputs {
  ChannelSessions sessions;
  ControlQueue control;
  std::string bearer;  // of the close-channel requests
  StopSignal scope;    // the edge session's
  std::shared_ptr<ReaperClock> clock = std::make_shared<SystemReaperClock>();
};

asio::awaitable<void> run_session_reaper(SessionReaperInputs inputs);

}  // namespace bm::agent

/*
 * Checks the periodic task that closes idle sessions, removes dead ones and hands freed memory
 * back. The reaper runs as a coroutine on the rig's io context with a fake clock, so hours of
 * idleness take no real time. It sleeps one period before each pass; for idle initiator sessions
 * it queues close requests and waits for answers, which the fixture feeds through the same control
 * dispatch the agent uses. Sessions must be in place before the reaper starts, and a test ends it
 * by stopping the edge session's scope, usually from the hook that runs before a sleep.
 */
#include "agent/channel/session_reaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/control/control_protocol.h"
#include "agent/edge/control_dispatch.h"
#include "agent/support/captured_log.h"
#include "agent/support/control_rig.h"
#include "common/memory_return.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// A fixed start, so that ages relative to a pass are exact to the millisecond.
const system_clock::time_point kStart{std::chrono::seconds(1'800'000'000)};
// When the first pass runs.
const system_clock::time_point kPass1 = kStart + kReaperPeriod;
const std::string kBearer = "Test_Bearer_xx";

// Time moves only when the reaper sleeps, and by exactly what it asked for.
class FakeReaperClock final : public ReaperClock {
 public:
  system_clock::time_point now() override { return wall; }
  std::chrono::steady_clock::time_point monotonic_now() override { return monotonic; }
  asio::awaitable<void> sleep(milliseconds duration) override {
    sleeps.push_back(duration);
    // Runs before hold is read and before time moves, so the hook can decide whether this very
    // sleep is held and still sees the old time.
    if (before_sleep) before_sleep(duration);
    if (hold) {  // a sleep that only a cancellation ends
      asio::steady_timer never(co_await asio::this_coro::executor, 24h);
      // A cancelled wait throws here, so the lines below are skipped and a cut-off sleep does not
      // move the time.
      co_await never.async_wait(asio::use_awaitable);
    }
    // Both clocks move together; advancing only one would make session ages and wait deadlines
    // disagree.
    wall += duration;
    monotonic += duration;
    // Yields once, so other work queued on the context, such as an answer, can run before the
    // reaper goes on.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  system_clock::time_point wall = kStart;
  std::chrono::steady_clock::time_point monotonic{};
  std::vector<milliseconds> sleeps;
  std::function<void(milliseconds)> before_sleep;
  bool hold = false;
};

// How the simulated edge reacts to a close request; None leaves the reaper waiting.
enum class Answer { None, Ok, NotFound };

// Ties the reaper and the control dispatch to the same session map and scope, so an answer handled
// through context reaches the sessions the reaper is waiting on.
struct ReaperFixture {
  ControlRig rig;
  std::shared_ptr<FakeReaperClock> clock = std::make_shared<FakeReaperClock>();
  ControlContext context = ControlContext::create(rig.io.get_executor(), rig.sessions, rig.control, nullptr, rig.scope);
  bool reaper_ended = false;

  // The edge answers the close requests of the instances that answer() names.
  void edge_answers(std::function<Answer(const std::string& instance)> answer) {
    rig.on_message = [this, answer](const std::string& request) -> asio::awaitable<void> {
      // The request names its instance only in its path, so that is parsed to choose the answer.
      std::string instance = parse_close_channel_path(request).instance_id;
      switch (answer(instance)) {
        case Answer::Ok:
          co_await handle_close_channel_response(close_channel_ok_response(instance), context);
          break;
        case Answer::NotFound:
          co_await handle_close_channel_response(close_channel_not_found_response(instance), context);
          break;
        case Answer::None:
          break;
      }
    };
  }

  // Runs the reaper until the edge session ends just before pass passes + 1.
  void run_passes(int passes) {
    // Each pass follows one period sleep, so sleep number passes + 1 starts right after the last
    // wanted pass. With passes = 1 the first sleep leads to the pass and the second stops the
    // scope. Waits for answers have another duration and are not counted. This replaces any
    // before_sleep hook set earlier.
    int periods = 0;
    clock->before_sleep = [this, passes, periods](milliseconds d) mutable {
      if (d == kReaperPeriod && ++periods > passes) rig.scope.stop();
    };
    start();
    rig.settle();
    EXPECT_TRUE(reaper_ended);
  }

  void start() {
    asio::co_spawn(rig.io, run_session_reaper({rig.sessions, rig.control, kBearer, rig.scope, clock}),
                   [this](std::exception_ptr error) {
                     // An exception leaves through the context's run and fails the test;
                     // reaper_ended is set only after a normal return.
                     if (error) std::rethrow_exception(error);
                     reaper_ended = true;
                   });
  }

  // An established initiator session last used at last_used.
  ChannelSession idle_session(const SessionKey& key, const std::string& instance, system_clock::time_point last_used,
                              std::uint64_t sent = 0, std::uint64_t received = 0) {
    // Created an hour before the start, so the session is not new to any pass and only its last
    // use matters.
    auto session = rig.add(key, {.instance = instance, .sent = sent, .received = received}, kStart - 1h);
    **session.last_updated->try_lock() = last_used;
    return session;
  }

  // The sleeps of the waits for close answers: every sleep but the passes' own.
  std::vector<milliseconds> answer_waits() const {
    std::vector<milliseconds> waits;
    std::ranges::copy_if(clock->sleeps, std::back_inserter(waits), [](milliseconds d) { return d != kReaperPeriod; });
    return waits;
  }
};

// The exact bytes of the close request; the rig gives each instance a channel id of "c-" and the
// instance name.
std::string delete_request(const std::string& instance) {
  return "DELETE /channel/c-" + instance + "/" + instance + " BrindleMoors/1.1\r\nAuthorization: Bearer " + kBearer +
         "\r\nContent-Length: 0\r\n\r\n";
}

TEST(SessionReaper, closes_established_initiator_sessions_idle_beyond_their_protocol_limit) {
  struct Case {
    std::string name;
    std::optional<std::uint8_t> protocol;
    bool tcp_closing;
    system_clock::duration idle;
    bool closed;
    bool busy = false;  // last_updated held by another task during the pass
  };
  // The rows bracket each limit: TCP between 299 and 301 s, or between 29 and 31 s once closing;
  // ICMP and no protocol also between 29 and 31 s. UDP is kept at exactly 120 s and closed at
  // 120.5 s, so the comparison is strict and does not round to whole seconds. A last use in the
  // future must not turn into a huge idle time.
  const std::vector<Case> cases = {
      {"tcp idle 299 s is kept", 6, false, 299s, false},
      {"tcp idle 301 s", 6, false, 301s, true},
      {"tcp after FIN idle 31 s", 6, true, 31s, true},
      {"tcp after FIN idle 29 s is kept", 6, true, 29s, false},
      {"udp idle 120.5 s", 17, false, 120s + 500ms, true},
      {"udp idle exactly 120 s is kept", 17, false, 120s, false},
      {"udp idle 119 s is kept", 17, false, 119s, false},
      {"icmp idle 31 s", 1, false, 31s, true},
      {"icmp idle 29 s is kept", 1, false, 29s, false},
      {"no protocol idle 31 s", std::nullopt, false, 31s, true},
      {"last use in the future is kept", 6, false, -1h, false},
      {"busy session is not judged this pass", 6, false, 400s, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    ReaperFixture f;
    f.edge_answers([](const std::string&) { return Answer::Ok; });
    // The idle time is counted back from the first pass, which comes one period after kStart.
    auto session = f.idle_session(packet_key(c.protocol, 1000), "i1", kPass1 - c.idle);
    session.tcp_closing->store(c.tcp_closing);
    // The guard lives until the end of the iteration, so the reaper finds the lock taken for the
    // whole pass. It must skip the session, not wait for it.
    auto held = c.busy ? session.last_updated->try_lock() : std::nullopt;
    f.run_passes(1);
    EXPECT_EQ(f.rig.sent, c.closed ? std::vector<std::string>{delete_request("i1")} : std::vector<std::string>{});
    EXPECT_EQ(session.cancelled->load(), c.closed);
    EXPECT_EQ(f.rig.session_count(), c.closed ? 0u : 1u);
    EXPECT_EQ(log.contains_line("[CHANNEL SESSION] [INFO] [-->] Idle session detected, sending close request for Instance ID: i1"),
              c.closed);
  }
}

TEST(SessionReaper, responder_sessions_are_never_closed_for_idleness) {
  // No edge answer is set up because no request may be sent. Two passes show that the session is
  // not merely put off to the next one.
  ReaperFixture f;
  auto responder = f.rig.add(packet_key(17, 1000), {.initiator = false, .instance = "r1"}, kStart - 1h);
  f.run_passes(2);
  EXPECT_TRUE(f.rig.sent.empty());
  EXPECT_FALSE(responder.cancelled->load());
}

TEST(SessionReaper, an_answer_of_either_kind_ends_the_wait_and_no_answer_forces_the_cleanup_after_the_close_wait) {
  struct Case {
    std::string name;
    Answer answer;
    std::string line;
  };
  // A 404 means the edge no longer knows the channel, which is as good as a confirmed close, so
  // both answers log the same line.
  const std::vector<Case> cases = {
      {"200", Answer::Ok, "[CHANNEL SESSION] [INFO] [-->] Idle session closed by response for Instance ID: i1"},
      {"404", Answer::NotFound, "[CHANNEL SESSION] [INFO] [-->] Idle session closed by response for Instance ID: i1"},
      {"no answer", Answer::None, "[CHANNEL SESSION] [WARN] [-->] Close response timed out for Instance ID: i1, forcing cleanup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    ReaperFixture f;
    f.edge_answers([&](const std::string&) { return c.answer; });
    auto session = f.idle_session(packet_key(6, 1000), "i1", kPass1 - 400s, 1234, 5678);
    f.run_passes(1);
    EXPECT_TRUE(log.contains_line(c.line)) << log.text();
    // The result is the same on all three paths: the session is cancelled, its buffer closed, it
    // leaves the map, and its byte counts move into the closed totals.
    EXPECT_TRUE(session.cancelled->load());
    EXPECT_TRUE(session.send_buffer->closed());
    EXPECT_EQ(f.rig.session_count(), 0u);
    EXPECT_EQ(f.rig.state.closed_bytes_sent(), 1234u);
    EXPECT_EQ(f.rig.state.closed_bytes_received(), 5678u);
    if (c.answer == Answer::None) {
      // Silence costs exactly one full close wait.
      EXPECT_EQ(f.answer_waits(), std::vector<milliseconds>{kReaperCloseWait});
    }
  }
}

// The idle sessions of one pass are closed together: an answer wakes the reaper at once,
// and sessions without one are cleaned up after one close wait, not one wait each.
TEST(SessionReaper, closes_the_idle_sessions_of_a_pass_together_and_wakes_for_each_answer) {
  CapturedLog log;
  ReaperFixture f;
  // "prompt" is answered as soon as its request goes out, "late" by the hook below, and the other
  // two never.
  f.edge_answers([](const std::string& instance) { return instance == "prompt" ? Answer::Ok : Answer::None; });
  // The port rises with each session, so the keys differ and no session replaces another in the
  // map.
  for (std::uint16_t port = 1; const char* instance : {"prompt", "late", "silent1", "silent2"}) {
    f.idle_session(packet_key(6, port++), instance, kStart - 1h);
  }
  // The answer for "late" comes while the reaper waits, before any time has passed.
  int waits = 0;
  f.clock->before_sleep = [&](milliseconds d) {
    if (d == kReaperPeriod) {
      // At the first period sleep the time is still kStart. At the second it is past the first
      // pass by the close wait, so the scope stops there.
      if (f.clock->wall > kPass1) f.rig.scope.stop();
      return;
    }
    // Only the first wait is held. It can end through the answer alone, which proves the wake-up;
    // the second must run out normally so that the silent sessions are forced.
    f.clock->hold = ++waits == 1;
    if (waits == 1) {
      asio::co_spawn(f.rig.io, handle_close_channel_response(close_channel_ok_response("late"), f.context),
                     asio::detached);
    }
  };
  f.start();
  f.rig.settle();
  EXPECT_TRUE(f.reaper_ended);

  EXPECT_EQ(f.rig.sent.size(), 4u);
  EXPECT_EQ(f.rig.session_count(), 0u);
  for (const char* answered : {"prompt", "late"}) {
    EXPECT_TRUE(log.contains_line(std::string("[CHANNEL SESSION] [INFO] [-->] Idle session closed by response for Instance ID: ") + answered));
  }
  for (const char* forced : {"silent1", "silent2"}) {
    EXPECT_TRUE(log.contains_line(std::string("[CHANNEL SESSION] [WARN] [-->] Close response timed out for Instance ID: ") + forced + ", forcing cleanup"));
  }
  // Woken by the late answer with the whole wait still ahead, then one wait for the rest.
  EXPECT_EQ(f.answer_waits(), (std::vector<milliseconds>{kReaperCloseWait, kReaperCloseWait}));
}

TEST(SessionReaper, removes_sessions_that_never_came_up_and_cancelled_responders) {
  struct Case {
    std::string name;
    SessionKey key;
    SessionSpec spec;
    system_clock::time_point created;
    bool cancelled;
    std::string line;  // the reaper's line when it removes the session; empty when kept
  };
  // The established flag does not decide alone: a responder still keyed by its relay port has not
  // seen its first packet and counts as not up.
  const std::string stale = "[CHANNEL SESSION] [INFO] [---] Reaped stale non-established session: ";
  // What never came up is removed once older than 5 s (and so set-up waits end then too).
  constexpr auto kStaleAge = 5s;
  // The age limit is strict: 5.001 s is removed and exactly 5 s is kept. A responder keyed by its
  // relay port is removed when too old, but one with a packet key stays even after an hour.
  // Cancellation removes only responders.
  const std::vector<Case> cases = {
      {"initiator without answer, just over the deadline", packet_key(6, 1),
       {.established = false, .instance = "i1"}, kPass1 - kStaleAge - 1ms, false, stale + "Some(\"i1\")"},
      {"initiator without answer, exactly the deadline", packet_key(6, 1), {.established = false, .instance = "i1"},
       kPass1 - kStaleAge, false, ""},
      {"initiator created in the future", packet_key(6, 1), {.established = false, .instance = "i1"}, kPass1 + 1h,
       false, ""},
      {"initiator without an instance id", packet_key(6, 1), {.established = false, .without_ids = true},
       kPass1 - kStaleAge - 1s, false, stale + "None"},
      {"responder never saw its first packet", SessionKey::relay_port(40000),
       {.initiator = false, .instance = "r1"}, kPass1 - kStaleAge - 1s, false, stale + "Some(\"r1\")"},
      {"responder waiting for its first packet within the deadline", SessionKey::relay_port(40000),
       {.initiator = false, .instance = "r1"}, kPass1 - kStaleAge + 2s, false, ""},
      {"responder after its first packet", packet_key(6, 1), {.initiator = false, .instance = "r1"}, kPass1 - 1h,
       false, ""},
      {"cancelled responder", packet_key(6, 1), {.initiator = false, .instance = "r1"}, kPass1 - 1s, true,
       "[CHANNEL SESSION] [INFO] [<--] Reaped cancelled responder session: Some(\"r1\")"},
      {"cancelled initiator is left to its own tasks", packet_key(6, 1), {.instance = "i1"}, kPass1 - 1s, true, ""},
      {"established initiator in use", packet_key(6, 1), {.instance = "i1"}, kPass1 - 1h, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    ReaperFixture f;
    // The last use is then set to the moment of the pass, so none of these sessions can be removed
    // for idleness.
    auto session = f.rig.add(c.key, c.spec, c.created);
    **session.last_updated->try_lock() = kPass1;
    session.cancelled->store(c.cancelled);
    f.run_passes(1);
    bool removed = !c.line.empty();
    EXPECT_EQ(f.rig.session_count(), removed ? 0u : 1u);
    // Comparing the whole log also shows that a kept session causes no line at all.
    EXPECT_EQ(log.messages(), removed ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    if (removed) {
      EXPECT_TRUE(session.cancelled->load());
      EXPECT_TRUE(session.send_buffer->closed());
    }
    // These removals are local; the edge is not asked to close anything.
    EXPECT_TRUE(f.rig.sent.empty());
  }
}

TEST(SessionReaper, adds_the_bytes_of_every_removed_session_exactly_once) {
  ReaperFixture f;
  // Each removed session takes a different way out: stale, cancelled, answered and forced. The
  // fifth session stays alive.
  f.edge_answers([](const std::string& instance) { return instance == "answered" ? Answer::Ok : Answer::None; });
  f.rig.add(packet_key(6, 1), {.established = false, .instance = "stale", .sent = 10, .received = 20}, kStart - 1h);
  auto responder = f.rig.add(packet_key(6, 2), {.initiator = false, .instance = "cancelled", .sent = 30, .received = 40});
  responder.cancelled->store(true);
  f.idle_session(packet_key(17, 3), "answered", kStart - 1h, 50, 60);
  f.idle_session(packet_key(17, 4), "forced", kStart - 1h, 70, 80);
  auto kept = f.rig.add(packet_key(6, 5), {.instance = "kept", .sent = 1000, .received = 2000});
  **kept.last_updated->try_lock() = kStart + 1h;
  // Three passes, so a session counted again on a later pass would show in the sums.
  f.run_passes(3);

  EXPECT_EQ(f.rig.session_count(), 1u);
  EXPECT_EQ(f.rig.state.closed_bytes_sent(), 10u + 30 + 50 + 70);
  EXPECT_EQ(f.rig.state.closed_bytes_received(), 20u + 40 + 60 + 80);
  // These totals add the live session to the closed ones: 160 + 1000 sent and 200 + 2000 received.
  auto totals = [&]() -> asio::awaitable<ByteTotals> { co_return (co_await f.rig.sessions->lock())->byte_totals(); };
  auto all = f.rig.run(totals());
  EXPECT_EQ(all.sent, 1160u);
  EXPECT_EQ(all.received, 2200u);
}

// Freed memory goes back on a pass that finds no session created since the previous pass,
// or once the passes that did have put it off long enough.
TEST(SessionReaper, hands_freed_memory_back_once_no_new_sessions_come_or_it_was_put_off_long_enough) {
  const int limit = kReaperTrimPutOffPasses;
  // A session created just before pass n makes every pass up to n one that found it new.
  auto new_before_pass = [](int n) { return kStart + n * kReaperPeriod - 1ms; };
  struct Case {
    std::string name;
    system_clock::time_point created;
    int passes;
    bool handed_back;
  };
  // A session new at pass 1 delays the return only to pass 2. If each pass finds one, as many
  // passes as the limit put it off and the next one returns the memory anyway.
  const std::vector<Case> cases = {
      {"no session since the reaper started", kStart - 1h, 1, true},
      {"a session created since the reaper started", new_before_pass(1), 1, false},
      {"the pass after it", new_before_pass(1), 2, true},
      {"new sessions on every pass, one pass short of the limit", new_before_pass(limit + 1), limit, false},
      {"new sessions on every pass, at the limit", new_before_pass(limit + 1), limit + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaperFixture f;
    auto session = f.rig.add(packet_key(6, 1), {.instance = "i1"}, c.created);
    **session.last_updated->try_lock() = kStart + 1h;  // in use: the reaper leaves it
    // The note of released memory outlives a single fixture, so an earlier one is cleared before
    // this case sets its own.
    return_released_memory();  // whatever came before
    note_memory_released();
    f.run_passes(c.passes);
    // Still noted when the reaper left it.
    EXPECT_EQ(return_released_memory(), !c.handed_back);
  }
}

TEST(SessionReaper, stops_when_a_close_request_can_no_longer_be_queued) {
  CapturedLog log;
  ReaperFixture f;
  f.idle_session(packet_key(6, 1), "i1", kStart - 1h);
  f.idle_session(packet_key(6, 2), "i2", kStart - 1h);
  // From here on no request can be queued, so the first attempt to close a session fails.
  f.rig.control.end_writer();
  f.start();
  f.rig.settle();
  EXPECT_TRUE(f.reaper_ended);
  // The reaper ended by itself; the scope was not stopped to make it do so.
  EXPECT_FALSE(f.rig.scope.stopped());
  // The first idle session's request fails; the second is never tried.
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[CHANNEL SESSION] [INFO] [-->] Idle session detected, sending close request"));
  EXPECT_EQ(lines[1], "[CHANNEL SESSION] [ERROR] [-->] Control channel closed, stopping reaper");
  // A request that could not be sent removes nothing, so both sessions are still in the map.
  EXPECT_EQ(f.rig.session_count(), 2u);
}

TEST(SessionReaper, ends_with_its_edge_session_while_sleeping_or_waiting_for_an_answer) {
  // The reaper can be suspended in two places, and stopping the scope must cancel the sleep in
  // either.
  for (bool in_close_wait : {false, true}) {
    SCOPED_TRACE(in_close_wait ? "waiting for an answer" : "sleeping between passes");
    CapturedLog log;
    ReaperFixture f;
    auto session = f.idle_session(packet_key(6, 1), "i1", kStart - 1h);
    if (in_close_wait) {
      f.clock->before_sleep = [&](milliseconds d) {
        // Lets the period sleep pass and holds only the wait for the answer, which never comes
        // because no edge answer is set up.
        if (d != kReaperPeriod) f.clock->hold = true;
      };
    } else {
      f.clock->hold = true;
    }
    f.start();
    // Runs the reaper up to the held sleep, so the check below finds it suspended and not
    // finished.
    f.rig.settle();
    EXPECT_FALSE(f.reaper_ended);
    f.rig.scope.stop();  // the edge session ends (a second stop changes nothing)
    f.rig.settle();
    EXPECT_TRUE(f.reaper_ended);
    // Nothing was forced: clearing the map is the ending edge session's job.
    EXPECT_FALSE(log.contains_line("[CHANNEL SESSION] [WARN] [-->] Close response timed out for Instance ID: i1, forcing cleanup"));
    EXPECT_EQ(f.rig.session_count(), 1u);
  }
}

}  // namespace
}  // namespace bm::agent

/*
 * Feeds raw control messages to handle_single_control_packet and checks what follows: the open
 * handler called, the sessions left, the answers queued and the lines logged. DispatchFixture
 * joins a ControlRig with fake open handlers, and its receive() settles the rig before it returns,
 * so results can be read straight after it. The ordering tests hold the fake's gate, or use
 * handlers that yield on several threads, to show that a close runs after the open of the same
 * instance.
 */
#include "agent/edge/control_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/control/control_protocol.h"
#include "agent/support/captured_log.h"
#include "agent/support/control_rig.h"
#include "agent/support/debug_logging.h"
#include "agent/support/run_coroutine.h"

namespace bm::agent {
namespace {

const std::string kDeleteI1 = "DELETE /channel/c1/i1 BrindleMoors/1.1\r\nAuthorization: Bearer Test_Bearer_xx\r\nContent-Length: 0\r\n\r\n";

// The Request header marks this as the reply to a close; the status line is a parameter so that
// tests can pass 200, 404 or a code out of range.
std::string close_response(std::string_view status_line, std::string_view instance) {
  return fmt::format("{}\r\nRequest: CloseChannel\r\nChannel-Instance-Id: {}\r\nContent-Length: 0\r\n\r\n", status_line,
                     instance);
}

// Records the open-channel messages; an open request may be held at a gate and then
// inserts a responder session for its instance, as the real handler does.
class FakeOpenHandlers final : public OpenChannelHandlers {
 public:
  explicit FakeOpenHandlers(ControlRig& rig) : rig_(rig), gate(rig.io.get_executor()) { gate.stop(); }

  asio::awaitable<void> handle_open_channel_request(std::string message) override {
    // A missing header becomes an empty name, which the "open request prefix alone" case expects
    // in the recorded call.
    std::string instance = get_header_value(message, "Channel-Instance-Id").value_or("");
    // Recorded before the wait, so a request still held at the gate already shows in calls.
    calls.push_back("open request " + instance);
    // The wait returns normally on cancellation too, so the gate itself must be asked which of the
    // two happened; otherwise a cancelled open would still insert its session.
    co_await gate.wait();
    if (!gate.stopped()) {  // the wait was cancelled: the edge session ended
      calls.push_back("cancelled " + instance);
      co_return;
    }
    ChannelSession session = ChannelSession::create(rig_.io.get_executor(), false);
    // A close finds the session by this name, not by its key. The fixed relay port below is enough
    // because no test opens more than one instance through this class.
    session.instance_uuid = instance;
    (co_await rig_.sessions->lock())->insert(SessionKey::relay_port(40000), session);
  }
  asio::awaitable<void> handle_open_channel_response(std::string message) override {
    calls.push_back("open response " + get_header_value(message, "Channel-Instance-Id").value_or(""));
    co_return;
  }
  asio::awaitable<void> handle_pseudo_webtransport_server_connection(webtransport::Session) override { co_return; }

  ControlRig& rig_;
  StopSignal gate;  // open requests wait until it is stopped (it starts open)
  std::vector<std::string> calls;
};

struct DispatchFixture {
  DispatchFixture() { rig.settle(); }
  // Declared first because the handlers and the context below are built from its executor,
  // sessions, control queue and scope.
  ControlRig rig;
  std::shared_ptr<FakeOpenHandlers> open = std::make_shared<FakeOpenHandlers>(rig);
  // The context is given the same handler object as open, so a test can still replace the gate or
  // read calls after construction.
  ControlContext context = ControlContext::create(rig.io.get_executor(), rig.sessions, rig.control, open, rig.scope);

  void receive(const std::string& message) {
    // ASSERT_TRUE leaves only this helper: after a failed dispatch the rig is not settled, and the
    // calling test goes on to its own checks.
    ASSERT_TRUE(handle_single_control_packet(message, context));
    rig.settle();
  }
};

// The start of a message selects request or response, and a response is then sorted by its Request
// header. The header value is matched with its case: closechannel is reported as unknown, while
// CloseChannel is handled.
TEST(ControlDispatch, each_message_goes_to_its_handler_by_its_beginning_and_request_header) {
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string> calls;  // of the open-channel handlers
    std::string line;                // a log line the message must produce
  };
  const std::string open_response = open_channel_response("i1", 4, 4);
  const std::vector<Case> cases = {
      {"open request", open_channel_request("c1", "Test_Bearer_xx", "i1"), {"open request i1"}, ""},
      {"open request prefix alone", "POST /channel/\r\n\r\n", {"open request "}, ""},
      {"open response", open_response, {"open response i1"}, "[BASE WEBTRANSPORT] [DEBUG] [---] Detected BrindleMoors Response Packet"},
      {"close request", kDeleteI1, {}, "[BASE WEBTRANSPORT] [DEBUG] [---] Handling Close Channel Request"},
      {"close response", close_response("BrindleMoors/1.1 200 OK", "i1"), {}, "[BASE WEBTRANSPORT] [DEBUG] [---] Handling Close Channel Response"},
      {"request type in lower case", "BrindleMoors/1.1 200 OK\r\nRequest: closechannel\r\nChannel-Instance-Id: i1\r\n\r\n", {},
       "[BASE WEBTRANSPORT] [WARN] [---] Unknown Request-Type (closechannel) in BrindleMoors Response"},
      {"response without a request type", "BrindleMoors/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {},
       "[BASE WEBTRANSPORT] [WARN] [---] Unknown Request-Type () in BrindleMoors Response"},
      {"other version", "BrindleMoors/1.0 200 OK\r\nRequest: OpenChannel\r\n\r\n", {}, "[BASE WEBTRANSPORT] [WARN] [---] Unknown control packet type"},
      {"path without its slash", "POST /channel\r\n\r\n", {}, "[BASE WEBTRANSPORT] [WARN] [---] Unknown control packet type"},
      {"another protocol", "GET / HTTP/1.1\r\n\r\n", {}, "[BASE WEBTRANSPORT] [WARN] [---] Unknown control packet type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebugLogging debug;
    CapturedLog log;
    // Built anew for each case, as are the log and the sessions, so that calls and lines of one
    // case cannot satisfy the next.
    DispatchFixture f;
    f.receive(c.message);
    EXPECT_EQ(f.open->calls, c.calls);
    // The two open requests expect no particular line and are judged by the recorded calls alone.
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains_line(c.line)) << log.text();
    }
  }
}

TEST(ControlDispatch, the_debug_dump_of_a_message_never_shows_the_bearer) {
  DebugLogging debug;
  CapturedLog log;
  DispatchFixture f;
  f.receive(open_channel_request("c1", "Secret_Bearer_", "i1"));
  // The dump and the redaction mark must both be there, because the search for the token below
  // would also pass on an empty log.
  EXPECT_NE(log.text().find("Handling control packet =="), std::string::npos);
  EXPECT_NE(log.text().find("Authorization: [redacted]"), std::string::npos);
  EXPECT_EQ(log.text().find("Secret_Bearer_"), std::string::npos);
}

TEST(CloseChannelRequest, ends_the_named_instance_and_answers_200) {
  DebugLogging debug;
  CapturedLog log;
  DispatchFixture f;
  // The byte counts differ between the sessions, so the totals show which one was closed: i1 alone
  // gives 100 and 200, both together would give 107 and 209.
  auto doomed = f.rig.add(packet_key(6, 1000), {.instance = "i1", .sent = 100, .received = 200});
  auto other = f.rig.add(packet_key(6, 1001), {.instance = "i2", .sent = 7, .received = 9});
  f.receive(kDeleteI1);

  EXPECT_EQ(f.rig.sent, std::vector<std::string>{
                            "BrindleMoors/1.1 200 OK\r\nRequest: CloseChannel\r\nChannel-Instance-Id: i1\r\nContent-Length: 0\r\n\r\n"});
  // The value returned by add shares its cancel flag and send buffer with the stored session, so
  // both can be read after the entry has been removed.
  EXPECT_TRUE(doomed.cancelled->load());
  EXPECT_TRUE(doomed.send_buffer->closed());
  EXPECT_FALSE(other.cancelled->load());
  EXPECT_EQ(f.rig.session_count(), 1u);
  EXPECT_EQ(f.rig.state.closed_bytes_sent(), 100u);
  EXPECT_EQ(f.rig.state.closed_bytes_received(), 200u);
  // The messages come from outside: their line ends are written escaped, in their line.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[BASE WEBTRANSPORT] [DEBUG] [---] Handling control packet ==\\x0aDELETE /channel/c1/i1 "
                "BrindleMoors/1.1\\x0d\\x0aAuthorization: [redacted]\\x0d\\x0aContent-Length: 0\\x0d\\x0a\\x0d\\x0a",
                "[BASE WEBTRANSPORT] [DEBUG] [---] Handling Close Channel Request",
                "[BASE WEBTRANSPORT] [DEBUG] [---] Requested Channel UUID: c1, Instance ID: i1",
                "[BASE WEBTRANSPORT] [DEBUG] [---] Cancelled tasks for Instance ID: i1",
                "[BASE WEBTRANSPORT] [DEBUG] [---] == Sending Close Channel response to server ==\\x0d\\x0aBrindleMoors/1.1 "
                "200 OK\\x0d\\x0aRequest: CloseChannel\\x0d\\x0aChannel-Instance-Id: i1\\x0d\\x0aContent-Length: "
                "0\\x0d\\x0a\\x0d\\x0a",
            }));
}

TEST(CloseChannelRequest, an_unknown_instance_is_answered_404_and_nothing_changes) {
  struct Case {
    std::string name;
    std::string message;
    // Unlike the 200 answer, the 404 carries no Content-Length header.
    std::string answer;
    std::string warning;
  };
  // In /channel/i1 the only segment after /channel/ counts as the channel, which leaves the
  // instance empty. The stored session i1 must survive this, and the answer repeats the empty
  // instance.
  const std::vector<Case> cases = {
      {"no such instance", "DELETE /channel/c1/i9 BrindleMoors/1.1\r\nContent-Length: 0\r\n\r\n",
       "BrindleMoors/1.1 404 Not Found\r\nRequest: CloseChannel\r\nChannel-Instance-Id: i9\r\n\r\n",
       "[BASE WEBTRANSPORT] [WARN] [---] Channel session not found for Instance ID: i9"},
      {"path without an instance", "DELETE /channel/i1 BrindleMoors/1.1\r\nContent-Length: 0\r\n\r\n",
       "BrindleMoors/1.1 404 Not Found\r\nRequest: CloseChannel\r\nChannel-Instance-Id: \r\n\r\n",
       "[BASE WEBTRANSPORT] [WARN] [---] Channel session not found for Instance ID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Debug logging stays off here, since the log is compared as a whole and must hold nothing but
    // the warning.
    CapturedLog log;
    DispatchFixture f;
    auto kept = f.rig.add(packet_key(6, 1000), {.instance = "i1", .sent = 5});
    f.receive(c.message);
    EXPECT_EQ(f.rig.sent, std::vector<std::string>{c.answer});
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.warning});
    EXPECT_FALSE(kept.cancelled->load());
    EXPECT_EQ(f.rig.session_count(), 1u);
    // The kept session has 5 bytes sent, so a total of 0 shows that it was not counted as closed.
    EXPECT_EQ(f.rig.state.closed_bytes_sent(), 0u);
  }
}

TEST(CloseChannelRequest, with_the_writer_gone_the_session_still_ends_and_only_a_lost_200_is_logged) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "found" : "not found");
    CapturedLog log;
    DispatchFixture f;
    if (present) f.rig.add(packet_key(17, 1000), {.instance = "i1"});
    // Ended before the request arrives, so that sending the answer fails while the removal of the
    // session must still happen.
    f.rig.control.end_writer();
    f.receive(kDeleteI1);
    EXPECT_EQ(f.rig.session_count(), 0u);
    // The flag is also the expected value: the error must appear when the session was found and
    // the 200 was lost, and must be absent when only a 404 was lost.
    EXPECT_EQ(log.contains_line("[BASE WEBTRANSPORT] [ERROR] [---] Failed to send response: control channel closed"), present);
    EXPECT_TRUE(f.rig.sent.empty());
  }
}

TEST(CloseChannelResponse, both_200_and_404_end_the_local_session) {
  for (std::string status : {"BrindleMoors/1.1 200 OK", "BrindleMoors/1.1 404 Not Found"}) {
    SCOPED_TRACE(status);
    DebugLogging debug;
    CapturedLog log;
    DispatchFixture f;
    // One instance under two keys (an old and a re-inserted one): both entries go.
    auto session = f.rig.add(packet_key(6, 1000), {.instance = "i1", .sent = 3, .received = 4});
    auto twin = f.rig.add(packet_key(6, 1002), {.instance = "i1", .sent = 30, .received = 40});
    f.rig.add(packet_key(6, 1001), {.instance = "i2"});
    f.receive(close_response(status, "i1"));
    EXPECT_TRUE(session.cancelled->load());
    EXPECT_TRUE(twin.send_buffer->closed());
    EXPECT_EQ(f.rig.session_count(), 1u);
    // Both entries of i1 are counted, 3 + 30 sent and 4 + 40 received; the one session left is i2.
    EXPECT_EQ(f.rig.state.closed_bytes_sent(), 33u);
    EXPECT_EQ(f.rig.state.closed_bytes_received(), 44u);
    EXPECT_TRUE(f.rig.sent.empty());  // a response is never answered
    // "BrindleMoors/1.1 " takes 17 characters, so the three from position 17 are the status code,
    // 200 or 404.
    EXPECT_TRUE(log.contains_line(fmt::format(
        "[BASE WEBTRANSPORT] [DEBUG] [---] Close Channel Response received for Instance ID: i1, Status Code: {}",
        status.substr(17, 3))));
    EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [DEBUG] [---] Cancelled tasks for Instance ID: i1"));
  }
}

TEST(CloseChannelResponse, without_an_instance_or_a_readable_status_it_removes_nothing_by_accident) {
  struct Case {
    std::string name;
    std::string message;
    // Sessions left of the one added. Without an instance it stays; with i1 named it goes even
    // though the status 70000 is out of range and is logged as 0, since the status does not decide
    // the removal.
    std::size_t left;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no Channel-Instance-Id", "BrindleMoors/1.1 200 OK\r\nRequest: CloseChannel\r\n\r\n", 1,
       "[BASE WEBTRANSPORT] [DEBUG] [---] Close Channel Response received for Instance ID: , Status Code: 200"},
      {"status out of range", close_response("BrindleMoors/1.1 70000 Odd", "i1"), 0,
       "[BASE WEBTRANSPORT] [DEBUG] [---] Close Channel Response received for Instance ID: i1, Status Code: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebugLogging debug;
    CapturedLog log;
    DispatchFixture f;
    f.rig.add(packet_key(6, 1000), {.instance = "i1"});
    f.receive(c.message);
    EXPECT_EQ(f.rig.session_count(), c.left);
    EXPECT_TRUE(log.contains_line(c.line)) << log.text();
  }
}

TEST(ControlOrder, a_close_waits_for_the_open_of_its_instance_but_not_for_other_instances) {
  DispatchFixture f;
  // Must be replaced before the first message, because an open that reaches the stopped gate
  // passes through and can no longer be held.
  f.open->gate = StopSignal(f.rig.io.get_executor());  // hold open requests
  f.receive(open_channel_request("c1", "Test_Bearer_xx", "i1"));
  f.receive(kDeleteI1);
  f.receive("DELETE /channel/c2/i2 BrindleMoors/1.1\r\nContent-Length: 0\r\n\r\n");
  // i2 is answered at once; i1's close waits behind its open.
  EXPECT_EQ(f.rig.sent, std::vector<std::string>{close_channel_not_found_response("i2")});
  // Only i1 is busy, with its open at the gate and its close queued behind it; the queue of i2
  // emptied with its 404.
  EXPECT_EQ(f.context.instance_queues->busy_instances(), 1u);

  f.open->gate.stop();
  f.rig.settle();
  // The close found the session that the open created: it was answered 200 and removed.
  EXPECT_EQ(f.rig.sent, (std::vector<std::string>{close_channel_not_found_response("i2"), close_channel_ok_response("i1")}));
  // Had the close run first, it would have been answered 404 and the session inserted afterwards
  // would remain.
  EXPECT_EQ(f.rig.session_count(), 0u);
  EXPECT_EQ(f.context.instance_queues->busy_instances(), 0u);
}

TEST(ControlOrder, the_end_of_the_edge_session_cancels_running_handlers_and_drops_waiting_messages) {
  DebugLogging debug;
  CapturedLog log;
  DispatchFixture f;
  f.open->gate = StopSignal(f.rig.io.get_executor());
  f.receive(open_channel_request("c1", "Test_Bearer_xx", "i1"));
  f.receive(kDeleteI1);
  // The held open returns without inserting a session, and the close queued behind it is dropped
  // instead of being run next.
  f.rig.scope.stop();
  f.rig.settle();
  EXPECT_EQ(f.open->calls, (std::vector<std::string>{"open request i1", "cancelled i1"}));
  EXPECT_EQ(f.context.instance_queues->busy_instances(), 0u);
  // Debug logging is on, so the missing line means that the close handler never started.
  EXPECT_FALSE(log.contains_line("[BASE WEBTRANSPORT] [DEBUG] [---] Handling Close Channel Request"));
  EXPECT_TRUE(f.rig.sent.empty());
}

// Inserts a responder session for the instance after giving other tasks a few turns.
class YieldingOpenHandlers final : public OpenChannelHandlers {
 public:
  explicit YieldingOpenHandlers(ChannelSessions sessions) : sessions_(std::move(sessions)) {}
  asio::awaitable<void> handle_open_channel_request(std::string message) override {
    auto executor = co_await asio::this_coro::executor;
    // Each post lets other ready tasks run first, so a close that did not wait for its open could
    // reach the session map early and answer 404.
    for (int turn = 0; turn < 5; ++turn) co_await asio::post(executor, asio::use_awaitable);
    ChannelSession session = ChannelSession::create(executor, false);
    session.instance_uuid = get_header_value(message, "Channel-Instance-Id");
    // Gives each instance a key of its own, i7 for example port 40007, so that inserts do not
    // collide. The name needs digits after its first character, or stoi throws.
    auto port = static_cast<std::uint16_t>(40000 + std::stoi(session.instance_uuid->substr(1)));
    (co_await sessions_->lock())->insert(SessionKey::relay_port(port), session);
  }
  asio::awaitable<void> handle_open_channel_response(std::string) override { co_return; }
  asio::awaitable<void> handle_pseudo_webtransport_server_connection(webtransport::Session) override { co_return; }

 private:
  ChannelSessions sessions_;
};

TEST(ControlOrder, every_close_finds_its_open_when_many_instances_arrive_together_on_several_threads) {
  ThreadedRuntime runtime(4);
  auto executor = runtime.executor();
  auto sessions = make_channel_sessions(executor, SharedState::create());
  ControlQueue control(executor);
  StopSignal scope(executor);
  auto context = ControlContext::create(executor, sessions, control,
                                        std::make_shared<YieldingOpenHandlers>(sessions), scope);
  constexpr int kInstances = 50;
  std::vector<std::string> wanted;
  for (int n = 0; n < kInstances; ++n) {
    std::string instance = fmt::format("i{}", n);
    // The open is handed over before the close of the same instance; that order is all the test
    // provides, and the instance's queue has to keep it across the threads.
    ASSERT_TRUE(handle_single_control_packet(open_channel_request("c1", "Test_Bearer_xx", instance), context));
    ASSERT_TRUE(handle_single_control_packet(
        fmt::format("DELETE /channel/c1/{} BrindleMoors/1.1\r\nContent-Length: 0\r\n\r\n", instance), context));
    wanted.push_back(close_channel_ok_response(instance));
  }
  auto take_answers = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> answers;
    // No writer runs in this test, so the answers are taken from the queue here, one for each
    // close. This also makes room for closes that wait to send on a full queue.
    for (int n = 0; n < kInstances; ++n) {
      auto queued = co_await control.receive();
      answers.push_back(std::move(queued.text));
    }
    co_return answers;
  };
  auto answers = runtime.run(take_answers());
  // Different instances may finish in any order, so only the set of answers is compared.
  std::sort(answers.begin(), answers.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(answers, wanted);  // every close answered 200, none 404
  // The size is read under the lock because handlers on the runtime's threads use the same map.
  auto count = [&]() -> asio::awaitable<std::size_t> { co_return (co_await sessions->lock())->size(); };
  EXPECT_EQ(runtime.run(count()), 0u);
  // Stopped last, since an earlier stop would drop closes that are still waiting.
  scope.stop();
}

}  // namespace
}  // namespace bm::agent

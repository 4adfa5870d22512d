// The edge session against a small edge on loopback: set-up order and failures, control
// messages both ways, the end of the session, and nothing left behind across sessions.
#include "agent/edge/edge_session.h"

#include <dirent.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/control/control_protocol.h"
#include "agent/edge/accept_bi_streams.h"
#include "agent/packet/support/fake_packet_device.h"
#include "agent/support/captured_log.h"
#include "agent/support/edge_session_rig.h"
#include "agent/support/test_edge.h"
#include "quic/quic_fixture.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using bm::test::kClientUuid;
using bm::test::kServerUuid;
using test::EdgeSide;
using test::FakePacketDevice;
using test::TestEdge;

// Names that begin with a dot are skipped, which leaves out "." and "..". When the directory is
// /proc/self/fd, the descriptor that opendir holds is itself among the entries, so a count is one
// higher than it would be without the scan. Two counts taken this way still compare fairly,
// because both carry the same extra entry.
std::size_t entries_in(const char* directory) {
  std::size_t count = 0;
  DIR* dir = opendir(directory);
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

TEST(EdgeSession, set_up_failures_return_their_text_after_their_log_line) {
  // An edge whose certificate names another edge than the one connected to.
  bm::test::Loop loop;
  // The impostor's certificate and the end's own material come from this one CA, so the connection
  // case fails over the name and not over an unknown issuer.
  bm::test::Pki pki;
  auto stranger = pki.ca.issue("edge", bm::test::with_dns({"a-different-edge"}));
  TestEdge impostor(loop.executor(), {stranger.cert_pem, stranger.key_pem, pki.ca.cert_pem()}, kServerUuid);

  struct Case {
    const char* name;
    std::vector<EdgeInfo> edges;
    // Held as a Result so that a case can carry a failure in place of the material, as the second
    // case does with fail().
    Result<EndTlsMaterial> tls;
    // Looked for as a part of the log, because the connection line goes on with a cause after its
    // colon. The failure text below is compared in full.
    const char* log_line;
    const char* failure;
  };
  // The cases stop at successive steps of the set-up: an empty edge list before any endpoint
  // exists, then the endpoint, then the connection. The second case names a listening edge so that
  // the missing material is what stops it, not a lack of edges.
  const Case cases[] = {
      {"no edges",
       {},
       pki.client_material(),
       "No Edge information available to connect",
       "No Edge information available"},
      {"no TLS material",
       {impostor.info()},
       fail("no end certificate"),
       "Failed to create WebTransport endpoint",
       "Endpoint creation failed"},
      {"edge with a foreign name",
       {impostor.info()},
       pki.client_material(),
       "Failed to connect to Edge: ",
       "Edge connection failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // A new rig for each case gives a new session state, so the check on edge_connected() cannot
    // be answered by what an earlier case left. The impostor runs on the outer loop and serves the
    // whole table.
    EdgeSessionRig rig;
    EdgeSessionInputs in = rig.inputs(c.edges);
    in.tls = c.tls;
    auto future = rig.start(std::move(in));
    Result<void> outcome = rig.await(future);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.failure);
    EXPECT_TRUE(log_has(log, c.log_line)) << log.text();
    EXPECT_FALSE(rig.state.edge_connected());
  }
}

// The second edge is live and holds valid server material, so a session that moved on to it would
// connect and the attempt would not fail. That its endpoint is absent from the log shows that it
// was not even named.
TEST(EdgeSession, only_the_first_edge_is_tried) {
  EdgeSessionRig rig;
  TestEdge second(rig.loop.executor(), rig.pki.server_material(), kServerUuid);
  // The address is read while the edge is still open. Closing it afterwards leaves a well-formed
  // entry that nothing answers, which fails at the connection and not at the check for edges.
  EdgeInfo dead = rig.edge.info();
  rig.edge.close();
  CapturedLog log;
  auto future = rig.start(rig.inputs({dead, second.info()}));
  Result<void> outcome = rig.await(future);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Edge connection failed");
  EXPECT_FALSE(log_has(log, second.info().edge_endpoint)) << log.text();
}

TEST(EdgeSession, an_edge_that_never_opens_the_control_stream_fails_the_attempt_after_the_wait) {
  EdgeSessionRig rig;
  CapturedLog log;
  auto future = rig.start(rig.inputs({rig.edge.info()}, 300ms));
  // The false argument is what sets this apart from the other tests' accept_end(): the edge takes
  // the connection, but the control stream stays away. The attempt then ends through the 300 ms
  // wait given to inputs(), and the side is kept so that the close of the session can be watched
  // from the edge.
  EdgeSide side = rig.accept_end(false);
  Result<void> outcome = rig.await(future);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Stream opening failed");
  EXPECT_TRUE(log_has(log, "Failed to open bidirectional stream: ")) << log.text();
  // The attempt got as far as the connection.
  EXPECT_TRUE(rig.state.edge_connected());
  // The edge sees its session end with the attempt.
  EXPECT_TRUE(eventually([&] { return side.session.is_closed(); }));
}

TEST(EdgeSession, carries_control_messages_and_ends_after_the_capture_thread_when_the_edge_closes) {
  EdgeSessionRig rig;
  CapturedLog log;
  auto future = rig.start(rig.inputs({rig.edge.info()}));
  EdgeSide side = rig.accept_end();

  // The session runs apart from the test thread, so its progress is polled for. This line marks
  // the end of the set-up, after which the state can be read directly.
  ASSERT_TRUE(eventually([&] { return log_has(log, "Opened bidirectional stream for control channel"); }));
  EXPECT_TRUE(rig.state.edge_connected());
  EXPECT_EQ(rig.state.edge_endpoint(), rig.edge.info().edge_endpoint);
  // One blocked reader proves that the capture thread has started and reached its read. Without
  // this step, the count of zero at the end of the test would also hold for a thread that never
  // ran.
  EXPECT_TRUE(eventually([&] { return rig.device->blocked_readers() == 1; })) << "the capture thread is not reading";

  // A close request for an instance this end does not know is answered 404.
  auto answer = rig.loop.run([&]() -> asio::awaitable<Result<std::string>> {
    // The request names an instance that was never opened, so the expected reply can be built from
    // "inst-1" alone. Send and receive share one coroutine, which puts the reply after the
    // request.
    auto sent = co_await side.send(close_channel_request("chan-1", "inst-1", "edge-bearer"));
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await side.next_message();
  });
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, close_channel_not_found_response("inst-1"));

  rig.loop.run([&]() -> asio::awaitable<void> { co_await side.session.close(0, "edge going away"); });
  Result<void> outcome = rig.await(future);
  EXPECT_TRUE(outcome) << outcome.error().message;
  // Read once, with no polling: the reader has to be gone by the time the session's future is
  // ready. A session that finished first and left its thread to follow could fail here.
  EXPECT_EQ(rig.device->blocked_readers(), 0) << "the capture thread outlived the session";
  // The close can be noticed as the end of the connection or as a failed read on the control
  // stream, so either line is accepted.
  EXPECT_TRUE(log_has(log, "Edge closed the connection") || log_has(log, "Error reading from the Edge: "))
      << log.text();
  // The session state stays until the next attempt resets it.
  EXPECT_TRUE(rig.state.edge_connected());
}

TEST(EdgeSession, a_data_stream_nobody_waits_for_is_parked_under_its_key) {
  EdgeSessionRig rig;
  auto future = rig.start(rig.inputs({rig.edge.info()}));
  EdgeSide side = rig.accept_end();
  auto result = rig.loop.run([&]() -> asio::awaitable<Result<std::string>> {
    auto parked = co_await side.session.open_bi();
    if (!parked) co_return std::unexpected(parked.error());
    // The id is taken from the edge's side of the stream and used for both parts of the key, since
    // one bidirectional stream serves both directions. A stream with id 5 is looked up under
    // stream_pair_key("5", "5").
    const std::string parked_id = std::to_string(parked->id());
    // The agent accepts it once the stream header has arrived.
    for (int i = 0; i < 100; ++i) {
      // The guard is a temporary of the condition, so the lock is released before the pause. Held
      // across the wait, it would keep the session from parking the stream. With 100 rounds of 20
      // ms, the search gives up after about two seconds.
      if ((co_await rig.pending->lock())->contains(stream_pair_key(parked_id, parked_id))) co_return parked_id;
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      // An awaited timer lets the loop go on with other work, while a sleeping thread here would
      // hold up the loop that this coroutine runs on.
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return fail("stream not parked under its key");
  });
  ASSERT_TRUE(result) << result.error().message;

  rig.loop.run([&]() -> asio::awaitable<void> { co_await side.session.close(0, "bye"); });
  EXPECT_TRUE(rig.await(future));
}

TEST(EdgeSession, the_pseudo_server_accepts_inner_sessions_and_hands_them_to_its_handler) {
  EdgeSessionRig rig;
  // Carries the handles from the session to the test thread. A promise takes its value once, so
  // the handler below must be called once per session; a second set_value would throw.
  std::promise<EdgeSessionHandles> handles_seen;
  EdgeSessionInputs in = rig.inputs({rig.edge.info()});
  in.open_channel_handlers = [&](const EdgeSessionHandles& handles) {
    handles_seen.set_value(handles);
    // The handles are passed on to the regular set-up, so the session gets its normal handlers and
    // the test merely looks on.
    return channel_setup()(handles);
  };
  CapturedLog log;
  auto future = rig.start(std::move(in));
  EdgeSide side = rig.accept_end();
  auto handles = handles_seen.get_future();
  ASSERT_EQ(handles.wait_for(10s), std::future_status::ready);
  const EdgeSessionHandles session = handles.get();
  EXPECT_EQ(session.end_uuid, kClientUuid);
  ASSERT_NE(session.pseudo_server_port, 0);

  // Another end's inner session arrives at the pseudo server (the test CA's server
  // identity stands in for that end); no channel instance waits for it, so it is refused.
  quic::ClientConfig config;
  // The server identity is presented as client credentials because the caller has to be another
  // end than kClientUuid, whose pseudo server it contacts.
  config.tls = bm::test::client_credentials(rig.pki.server_material());
  config.resolver = bm::test::loopback_resolver();
  auto client = webtransport::Client::create(rig.loop.executor(), config);
  ASSERT_TRUE(client);
  auto closed = rig.loop.run([&]() -> asio::awaitable<Result<webtransport::SessionClose>> {
    auto inner = co_await (*client)->connect("https://" + std::string(kClientUuid) + ":" +
                                             std::to_string(session.pseudo_server_port) + "/");
    if (!inner) co_return std::unexpected(inner.error());
    // The connection is accepted before it is refused, so the refusal arrives as a close of an
    // established session. A value here therefore means connected and then closed, while an error
    // would mean that the connection itself failed.
    co_return co_await inner->closed();
  });
  EXPECT_TRUE(closed) << closed.error().message;
  EXPECT_TRUE(log_has(log, "[BASE WEBTRANSPORT] [INFO] [---] Accepted incoming pseudo webtransport session"))
      << log.text();
  EXPECT_TRUE(log_has(log, "Rejecting inner session: no pending channel session for this connection")) << log.text();
  (*client)->close();

  rig.loop.run([&]() -> asio::awaitable<void> { co_await side.session.close(0, "bye"); });
  EXPECT_TRUE(rig.await(future));
}

// The end's CONNECT stream takes the only stream credit the edge grants, so the
// responder's data stream can never be opened; the request must not wait for ever.
TEST(EdgeSession, a_responder_gives_up_a_data_stream_the_edge_never_lets_it_open) {
  EdgeSessionRig rig(/*end_stream_credit=*/1);
  EdgeSessionInputs in = rig.inputs({rig.edge.info()});
  const std::string channel = "5f0c3e1a-2b4d-4c6e-8f10-a1b2c3d4e5f6";
  // The grant names kServerUuid as initiator and this end as responder, for TCP port 80. With it
  // in place the request is authorised, and the missing stream is what is left to stop it.
  in.mapper.update_authorizations({ChannelAuthorization{channel, kServerUuid, kClientUuid, 6, 80, std::nullopt,
                                                        std::nullopt, std::nullopt}});
  // The same 300 ms appears in the log line awaited below, so the two have to change together.
  in.channel_setup_deadline = 300ms;
  CapturedLog log;
  auto future = rig.start(std::move(in));
  EdgeSide side = rig.accept_end();
  auto sent = rig.loop.run([&] { return side.send(open_channel_request(channel, "test-bearer", "instance-1")); });
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_TRUE(eventually([&] {
    return log_has(log, "No data stream could be opened on the Edge session within 300 ms; open-channel request "
                        "for Channel-Instance-Id instance-1 not answered");
  })) << log.text();
  // The table's lock is awaited, so the size is read in a coroutine on the loop.
  auto filed = rig.loop.run([&]() -> asio::awaitable<std::size_t> { co_return (co_await rig.sessions->lock())->size(); });
  EXPECT_EQ(filed, 0u) << "nothing is filed for an instance that never came up";

  rig.loop.run([&]() -> asio::awaitable<void> { co_await side.session.close(0, "bye"); });
  EXPECT_TRUE(rig.await(future));
}

TEST(StreamPairing, a_stream_goes_to_its_waiter_else_is_parked) {
  bm::test::Loop loop;
  auto executor = loop.executor();
  // The pairs have no halves, because delivery is judged by where a pair ends up and nothing reads
  // from it or writes to it.
  auto pair = [&] { return StreamPair::wrap(executor, nullptr, nullptr); };
  struct Outcome {
    bool handed = false;
    std::size_t waiters = 0;
    std::size_t parked = 0;
  };
  struct Case {
    const char* name;
    bool waiter;          // a waiter registered under the key
    bool waiter_gone;     // ...whose receiver has been dropped
    bool already_parked;  // a stream parked under the key before
    Outcome want;
  };
  // The last case starts with one parked stream and still ends with one: the later stream takes
  // the place under the key and does not add a second entry. In both cases with a waiter, its
  // registration is used up.
  const Case cases[] = {
      {"waiter takes it", true, false, false, {true, 0, 0}},
      {"gone waiter drops it, nothing parked", true, true, false, {false, 0, 0}},
      {"no waiter parks it", false, false, false, {false, 0, 1}},
      {"a later stream replaces the parked one", false, false, true, {false, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingStreams pending = make_pending_streams(executor);
    StreamWaiters waiters = make_stream_waiters(executor);
    const std::string key = stream_pair_key("5", "5");
    Outcome got = loop.run([&]() -> asio::awaitable<Outcome> {
      auto [sender, receiver] = make_stream_pair_handover(executor);
      // The receiver is read through kept alone, so handed stays false in the cases that leave
      // kept empty and no coroutine waits there for a pair.
      std::optional<StreamPairReceiver> kept;
      if (c.waiter) (co_await waiters->lock())->emplace(key, std::move(sender));
      if (c.waiter && !c.waiter_gone) kept.emplace(std::move(receiver));
      // Entered before the delivery and under the same key, so that deliver_stream_pair meets an
      // occupied place.
      if (c.already_parked) (co_await pending->lock())->emplace(key, pair());
      co_await deliver_stream_pair(key, pair(), pending, waiters);
      Outcome out;
      if (kept) out.handed = (co_await kept->receive()).has_value();
      out.waiters = (co_await waiters->lock())->size();
      out.parked = (co_await pending->lock())->size();
      co_return out;
    });
    EXPECT_EQ(got.handed, c.want.handed);
    EXPECT_EQ(got.waiters, c.want.waiters);
    EXPECT_EQ(got.parked, c.want.parked);
  }
}

TEST(EdgeSession, consecutive_sessions_leave_no_descriptors_or_threads_behind) {
  EdgeSessionRig rig;
  // The lambda returns void because ASSERT_TRUE needs that. A failed assertion leaves the lambda
  // and not the whole test.
  auto run_one_session = [&] {
    auto future = rig.start(rig.inputs({rig.edge.info()}));
    EdgeSide side = rig.accept_end();
    // Waiting for the blocked read makes sure that the capture thread exists in each round. A
    // session closed earlier might have nothing to leave behind.
    ASSERT_TRUE(eventually([&] { return rig.device->blocked_readers() == 1; }));
    rig.loop.run([&]() -> asio::awaitable<void> { co_await side.session.close(0, "bye"); });
    Result<void> outcome = rig.await(future);
    EXPECT_TRUE(outcome) << outcome.error().message;
  };
  // The first session warms up what lives for the process (the loop's internals).
  run_one_session();
  // The baseline is taken after one full session and compared with three more. One descriptor lost
  // per session would show as baseline + 1 after the first of them. The checks use <= because the
  // count may also fall, and they poll because release may lag a little behind the future.
  const std::size_t descriptors = entries_in("/proc/self/fd");
  const std::size_t threads = entries_in("/proc/self/task");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    run_one_session();
    EXPECT_TRUE(eventually([&] { return entries_in("/proc/self/fd") <= descriptors; }))
        << entries_in("/proc/self/fd") << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(eventually([&] { return entries_in("/proc/self/task") <= threads; }))
        << entries_in("/proc/self/task") << " threads, " << threads << " before";
  }
}

}  // namespace
}  // namespace bm::agent

// The session reaper of real edge sessions, through the development edge relay: the close
// request of an idle session goes out on the control stream and the answer that comes
// back, the relay's own 404 or the other end's 200, removes the session well before the
// reaper would clean up by itself. Sessions are made idle by an old last use, so each
// case takes one reaper pass of real time.
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/channel/session_reaper.h"
#include "agent/edge/edge_session.h"
#include "agent/packet/support/fake_packet_device.h"
#include "agent/support/captured_log.h"
#include "devedge/dev_edge_fixture.h"

namespace bm::devedge::test {
namespace {

using agent::CapturedLog;
using agent::ChannelSession;
using agent::ChannelSessions;
using agent::EdgeSessionHandles;
using agent::SessionKey;
using bm::test::Loop;

const std::string kKnownInstance = "0d0d0d0d-2222-4333-8444-555555555555";
const std::string kUnknownInstance = "0e0e0e0e-2222-4333-8444-555555555555";

// An ICMP session towards a peer; the key form of a session that is up (no relay port).
SessionKey icmp_key(const char* peer) {
  SessionKey key;
  key.protocol = 1;
  key.my_ip = asio::ip::make_address("127.0.0.1");
  key.peer_ip = asio::ip::make_address(peer);
  return key;
}

// An established session of kChannelAtoB with its byte counters set.
ChannelSession channel_session(const asio::any_io_executor& executor, bool initiator, const std::string& instance,
                               std::chrono::system_clock::time_point created, std::uint64_t sent,
                               std::uint64_t received) {
  auto session = ChannelSession::create(executor, initiator, created);
  session.is_established = true;
  session.channel_uuid = kChannelAtoB;
  session.instance_uuid = instance;
  session.bytes_sent->store(sent);
  session.bytes_received->store(received);
  return session;
}

// The open-channel side of an end as these tests need it. As responder it does what a
// successful channel set-up does towards the edge: opens the data stream on its edge
// session, records the instance in its sessions map and answers 200 naming the stream.
// As initiator it hands the answer to the test.
class ScriptedChannelSetUp final : public agent::OpenChannelHandlers {
 public:
  ScriptedChannelSetUp(EdgeSessionHandles handles, ChannelSessions sessions, std::uint64_t responder_sent,
                       std::uint64_t responder_received)
      : handles_(std::move(handles)),
        sessions_(std::move(sessions)),
        sent_(responder_sent),
        received_(responder_received) {}

  asio::awaitable<void> handle_open_channel_request(std::string message) override {
    auto instance = agent::get_header_value(message, "Channel-Instance-Id").value_or("");
    auto data = co_await handles_.edge.open_bi();
    if (!data) {
      ADD_FAILURE() << "responder could not open its data stream: " << data.error().message;
      co_return;
    }
    {
      std::lock_guard lock(mutex_);
      data_streams_.push_back(*data);
    }
    auto executor = co_await asio::this_coro::executor;
    (co_await sessions_->lock())
        ->insert(icmp_key("10.0.0.1"),
                 channel_session(executor, false, instance, std::chrono::system_clock::now(), sent_, received_));
    auto id = static_cast<std::uint64_t>(data->id());
    std::string response = agent::open_channel_response(instance, id, id);
    bool queued = co_await handles_.control.send(std::move(response));
    EXPECT_TRUE(queued);
  }

  asio::awaitable<void> handle_pseudo_webtransport_server_connection(webtransport::Session) override { co_return; }
  asio::awaitable<void> handle_open_channel_response(std::string message) override {
    answers_.set_value(std::move(message));
    co_return;
  }

  std::future<std::string> answer() { return answers_.get_future(); }

 private:
  EdgeSessionHandles handles_;
  ChannelSessions sessions_;
  std::uint64_t sent_;
  std::uint64_t received_;
  std::mutex mutex_;
  std::vector<webtransport::Stream> data_streams_;  // kept open for the life of the instance
  std::promise<std::string> answers_;
};

// One end's agent state and its edge session to the relay, running on the loop.
struct AgentEnd {
  AgentEnd(Loop& loop, const EdgeWorld& world, const DevEdgeProcess& edge, const char* uuid,
           std::uint64_t responder_sent = 0, std::uint64_t responder_received = 0)
      : executor(loop.executor()) {
    auto port = static_cast<std::uint16_t>(edge.port());
    agent::EdgeInfo info{kEdgeUuid, "https://" + std::string(kEdgeUuid) + ":" + std::to_string(port), "127.0.0.1",
                         port};
    agent::PacketHandlerContext packets;
    packets.device = std::make_shared<agent::test::FakePacketDevice>();
    agent::EdgeSessionInputs inputs{
        .end_uuid = uuid,
        .edges = {info},
        .packet_context = packets,
        .tls = world.material(uuid),
        .pending_streams = agent::make_pending_streams(executor),
        .sessions = sessions,
        .dns_table = agent::DnsServer(),
        .mapper = agent::ChannelMapper::with_base_address(Ipv4Address{{172, 21, 0, 0}}),
        .shared_state = state,
        .bearer = kBearer,
    };
    inputs.open_channel_handlers = [this, responder_sent, responder_received](const EdgeSessionHandles& made) {
      set_up = std::make_shared<ScriptedChannelSetUp>(made, sessions, responder_sent, responder_received);
      handles_seen.set_value(made);
      return set_up;
    };
    running = asio::co_spawn(executor, agent::establish_and_keep_connection(std::move(inputs)), asio::use_future);
    auto seen = handles_seen.get_future();
    if (seen.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the edge session did not come up");
    handles = seen.get();
  }

  // Closes the connection to the relay and waits for the edge session to end.
  ~AgentEnd() {
    asio::post(executor, [edge = handles->edge] { edge.connection().close(0, "test over"); });
    if (running.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the edge session did not end";
      std::abort();
    }
  }

  void insert(Loop& loop, const SessionKey& key, const ChannelSession& session) {
    loop.run([&]() -> asio::awaitable<void> { (co_await sessions->lock())->insert(key, session); });
  }

  std::size_t session_count(Loop& loop) {
    return loop.run([&]() -> asio::awaitable<std::size_t> { co_return (co_await sessions->lock())->size(); });
  }

  asio::any_io_executor executor;
  agent::SharedState state = agent::SharedState::create();
  ChannelSessions sessions = agent::make_channel_sessions(executor, state);
  std::promise<EdgeSessionHandles> handles_seen;
  std::optional<EdgeSessionHandles> handles;
  std::shared_ptr<ScriptedChannelSetUp> set_up;
  std::future<Result<void>> running;
};

// An initiator session last used an hour ago, far beyond every idle limit.
ChannelSession idle_initiator(const AgentEnd& end, const std::string& instance, std::uint64_t sent,
                              std::uint64_t received) {
  return channel_session(end.executor, true, instance, std::chrono::system_clock::now() - 1h, sent, received);
}

// Waits for a log line containing text: two reaper passes and the close wait at most.
bool log_shows(const CapturedLog& log, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 2 * agent::kReaperPeriod + agent::kReaperCloseWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log.text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SessionReaperThroughTheRelay, an_instance_the_edge_does_not_know_is_answered_404_by_it_and_closed) {
  CapturedLog log;
  EdgeWorld world;
  DevEdgeProcess edge(world);
  Loop loop;
  {
    AgentEnd a(loop, world, edge, kEndA);
    a.insert(loop, icmp_key("10.0.0.2"), idle_initiator(a, kUnknownInstance, 1234, 5678));

    ASSERT_TRUE(log_shows(log, "Idle session closed by response for Instance ID: " + kUnknownInstance)) << log.text();
    EXPECT_TRUE(has(log.text(), "Idle session detected, sending close request for Instance ID: " + kUnknownInstance));
    EXPECT_FALSE(has(log.text(), "forcing cleanup")) << log.text();
    EXPECT_TRUE(has(edge.log(), std::string("answer ") + kEndA + " instance " + kUnknownInstance +
                                    ": BrindleMoors/1.1 404 Not Found"))
        << edge.log();
    EXPECT_EQ(a.session_count(loop), 0u);
    EXPECT_EQ(a.state.closed_bytes_sent(), 1234u);
    EXPECT_EQ(a.state.closed_bytes_received(), 5678u);
  }
  EXPECT_FALSE(has(edge.log(), kBearer)) << edge.log();
}

TEST(SessionReaperThroughTheRelay, an_instance_the_edge_knows_is_closed_at_the_other_end_and_answered_200) {
  CapturedLog log;
  EdgeWorld world;
  DevEdgeProcess edge(world);
  Loop loop;
  {
    AgentEnd b(loop, world, edge, kEndB, 30, 40);
    AgentEnd a(loop, world, edge, kEndA);

    // A opens the channel towards B; the relay learns the instance from B's answer.
    auto answer = a.set_up->answer();
    ASSERT_TRUE(loop.run([&]() -> asio::awaitable<bool> {
      co_return co_await a.handles->control.send(agent::open_channel_request(kChannelAtoB, kBearer, kKnownInstance));
    }));
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready) << edge.log();
    EXPECT_EQ(agent::get_status_code_from_response(answer.get()), 200);
    ASSERT_EQ(b.session_count(loop), 1u);

    a.insert(loop, icmp_key("10.0.0.2"), idle_initiator(a, kKnownInstance, 1000, 2000));

    ASSERT_TRUE(log_shows(log, "Idle session closed by response for Instance ID: " + kKnownInstance)) << log.text();
    EXPECT_FALSE(has(log.text(), "forcing cleanup")) << log.text();
    const std::string route = std::string(kEndA) + " -> " + kEndB + " instance " + kKnownInstance + ": ";
    const std::string back = std::string(kEndB) + " -> " + kEndA + " instance " + kKnownInstance + ": ";
    EXPECT_TRUE(has(edge.log(), "relay " + route + "DELETE /channel/" + kChannelAtoB + "/" + kKnownInstance))
        << edge.log();
    EXPECT_TRUE(has(edge.log(), "relay " + back + "BrindleMoors/1.1 200 OK")) << edge.log();
    // Both ends' sessions are gone and each end counted its bytes once.
    EXPECT_EQ(a.session_count(loop), 0u);
    EXPECT_EQ(b.session_count(loop), 0u);
    EXPECT_EQ(a.state.closed_bytes_sent(), 1000u);
    EXPECT_EQ(a.state.closed_bytes_received(), 2000u);
    EXPECT_EQ(b.state.closed_bytes_sent(), 30u);
    EXPECT_EQ(b.state.closed_bytes_received(), 40u);
  }
  EXPECT_FALSE(has(edge.log(), kBearer)) << edge.log();
}

}  // namespace
}  // namespace bm::devedge::test

#pragma once
// An edge session of the agent against the small test edge on loopback, on a loop of
// its own, with a fake packet device; and the waits its tests share.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/edge/edge_session.h"
#include "agent/packet/support/fake_packet_device.h"
#include "agent/support/captured_log.h"
#include "agent/support/test_edge.h"
#include "quic/quic_fixture.h"

namespace bm::agent {

using namespace std::chrono_literals;

inline bool log_has(const CapturedLog& log, const std::string& text) { return log.text().find(text) != std::string::npos; }

// Polls until done() holds or the limit passes; the limit only matters when it never holds,
// so it is generous for a slow machine.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

struct EdgeSessionRig {
  explicit EdgeSessionRig(std::optional<std::uint64_t> end_stream_credit = std::nullopt)
      : edge(loop.executor(), pki.server_material(), bm::test::kServerUuid, end_stream_credit) {}

  bm::test::Loop loop;
  bm::test::Pki pki;
  test::TestEdge edge;
  SharedState state = SharedState::create();
  ChannelSessions sessions = make_channel_sessions(loop.executor(), state);
  PendingStreams pending = make_pending_streams(loop.executor());
  std::shared_ptr<test::FakePacketDevice> device;

  EdgeSessionInputs inputs(std::vector<EdgeInfo> edges, std::chrono::milliseconds control_wait = 2s) {
    device = std::make_shared<test::FakePacketDevice>();
    PacketHandlerContext context;
    context.device = device;
    return EdgeSessionInputs{
        .end_uuid = bm::test::kClientUuid,
        .edges = std::move(edges),
        .packet_context = context,
        .tls = pki.client_material(),
        .pending_streams = pending,
        .sessions = sessions,
        .dns_table = DnsServer(),
        .mapper = ChannelMapper::with_base_address(*Ipv4Address::parse("172.21.0.0")),
        .shared_state = state,
        .bearer = "test-bearer",
        .control_stream_wait = control_wait,
    };
  }

  std::future<Result<void>> start(EdgeSessionInputs in) {
    return asio::co_spawn(loop.executor(), establish_and_keep_connection(std::move(in)), asio::use_future);
  }

  template <class T>
  T await(std::future<T>& future) {
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the edge session did not end";
      std::abort();
    }
    return future.get();
  }

  test::EdgeSide accept_end(bool open_control = true) {
    auto side = loop.run([this, open_control] { return edge.accept_end(open_control); });
    EXPECT_TRUE(side) << side.error().message;
    return std::move(*side);
  }
};

}  // namespace bm::agent

// Channel set-up of a real edge session against the small test edge, which plays the
// other end's part: a refused open ends what the initiator prepared for it, and the
// responder files its instance before it answers, and never answers one it cannot set up.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/control/control_protocol.h"
#include "agent/support/debug_logging.h"
#include "agent/support/edge_session_rig.h"
#include "support/packet_builder.h"

namespace bm::agent {
namespace {

using bm::test::kClientUuid;
using bm::test::kServerUuid;
using test::EdgeSide;

const std::string kChannel = "5f0c3e1a-2b4d-4c6e-8f10-a1b2c3d4e5f6";

std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// The messages logged so far that contain one of texts, in their order.
std::vector<std::string> lines_with(const CapturedLog& log, const std::vector<std::string>& texts) {
  std::vector<std::string> found;
  for (const auto& message : log.messages()) {
    for (const auto& text : texts) {
      if (message.find(text) != std::string::npos) found.push_back(message);
    }
  }
  return found;
}

Result<std::string> next_message(EdgeSessionRig& rig, EdgeSide& side) {
  return rig.loop.run([&]() -> asio::awaitable<Result<std::string>> { co_return co_await side.next_message(); });
}

void send(EdgeSessionRig& rig, EdgeSide& side, std::string message) {
  auto sent = rig.loop.run([&]() -> asio::awaitable<Result<void>> { co_return co_await side.send(message); });
  ASSERT_TRUE(sent) << sent.error().message;
}

void end_session(EdgeSessionRig& rig, EdgeSide& side, std::future<Result<void>>& future) {
  rig.loop.run([&]() -> asio::awaitable<void> { co_await side.session.close(0, "bye"); });
  EXPECT_TRUE(rig.await(future));
}

// The agent is the initiator: a ping to the responder's pseudo address opens an instance,
// whose relay socket and inner session are prepared while the request travels. The edge
// refuses it (the responder is offline): the preparation stops at once, in silence, and
// the session waits unestablished for the reaper.
TEST(ChannelSetup, a_refused_open_ends_what_was_prepared_for_it_at_once) {
  EdgeSessionRig rig;
  EdgeSessionInputs in = rig.inputs({rig.edge.info()});
  in.mapper.update_authorizations({ChannelAuthorization{kChannel, kClientUuid, kServerUuid, 1, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt}});
  const auto responder = in.mapper.get_pseudo_ip_address_from_end_uuid(kServerUuid);
  ASSERT_TRUE(responder);
  DebugLogging debug;
  CapturedLog log;
  auto future = rig.start(std::move(in));
  EdgeSide side = rig.accept_end();
  ASSERT_TRUE(eventually([&] { return rig.device->blocked_readers() == 1; })) << "the capture thread is not reading";
  const std::size_t before = open_descriptors();

  const auto& o = responder->octets;
  rig.device->push(test::ipv4(1, {127, 0, 0, 1}, {o[0], o[1], o[2], o[3]}, test::icmp(8, test::filler(8))));
  auto request = next_message(rig, side);
  ASSERT_TRUE(request) << request.error().message;
  ASSERT_TRUE(request->starts_with("POST /channel/" + kChannel)) << *request;
  const std::string instance = get_header_value(*request, "Channel-Instance-Id").value_or("");
  // The relay socket is there and the inner session is asking through it.
  ASSERT_TRUE(eventually([&] { return open_descriptors() > before; }, 10s)) << log.text();

  send(rig, side,
       "BrindleMoors/1.1 404 Not Found\r\nRequest: OpenChannel\r\nChannel-Instance-Id: " + instance +
           "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return log_has(log, "Open Channel failed with status code: 404"); }));
  // Freed by the refusal, not by the set-up deadline or the reaper.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }, 30s))
      << "descriptors still open: " << open_descriptors() - before;
  EXPECT_FALSE(log_has(log, "Reaped stale non-established session")) << log.text();
  EXPECT_FALSE(log_has(log, "Failed to connect to the Pseudo WebTransport server")) << log.text();
  EXPECT_FALSE(log_has(log, "Pseudo WT connect timed out")) << log.text();
  auto left = rig.loop.run([&]() -> asio::awaitable<std::optional<ChannelSession>> {
    co_return (co_await rig.sessions->lock())->find_by_instance(instance);
  });
  ASSERT_TRUE(left) << "the reaper removes the refused instance, not the refusal";
  EXPECT_FALSE(left->is_established);
  EXPECT_TRUE(left->cancelled->load());

  end_session(rig, side, future);
}

struct ResponderRig {
  ResponderRig() {
    EdgeSessionInputs in = rig.inputs({rig.edge.info()});
    in.mapper.update_authorizations({ChannelAuthorization{kChannel, kServerUuid, kClientUuid, 6, 80, std::nullopt,
                                                          std::nullopt, std::nullopt}});
    initiator = *in.mapper.get_pseudo_ip_address_from_end_uuid(kServerUuid);
    responder = *in.mapper.get_pseudo_ip_address_from_end_uuid(kClientUuid);
    future = rig.start(std::move(in));
    side = rig.accept_end();
    // The capture thread starts last: the session's endpoints and tasks are all there.
    EXPECT_TRUE(eventually([&] { return rig.device->blocked_readers() == 1; }));
  }
  ~ResponderRig() { end_session(rig, side, future); }

  EdgeSessionRig rig;
  Ipv4Address initiator;
  Ipv4Address responder;
  std::future<Result<void>> future;
  EdgeSide side;
};

// The agent is the responder: its lines come in the order of the work, with the
// relay socket bound and the session filed before the answer goes out.
TEST(ChannelSetup, the_responder_files_the_instance_before_it_answers) {
  DebugLogging debug;
  CapturedLog log;
  ResponderRig r;
  const std::string request = open_channel_request(kChannel, "test-bearer", "instance-1");
  send(r.rig, r.side, request);
  auto answer = next_message(r.rig, r.side);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(get_status_code_from_response(*answer), 200) << *answer;
  ASSERT_TRUE(eventually([&] { return log_has(log, "handle_open_channel_request: EXIT"); })) << log.text();

  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [DEBUG] [---] queued_size: " + std::to_string(request.size()) +
                                ", packet_end: " + std::to_string(request.size())))
      << log.text();
  const std::vector<std::string> wanted = {
      "[BASE WEBTRANSPORT] [DEBUG] [---] Requested Channel UUID: " + kChannel,
      "[BASE WEBTRANSPORT] [DEBUG] [---] Initiator Pseudo IPv4 Address: " + r.initiator.to_string(),
      "[BASE WEBTRANSPORT] [DEBUG] [---] Responder Pseudo IPv4 Address: " + r.responder.to_string(),
      "[CHANNEL SESSION] [DEBUG] [<--] New Channel Session created (instance_id=instance-1)",
      "[BASE WEBTRANSPORT] [INFO] [<--] [OCReq-TRACE] sending 200 OK; send_id=",
  };
  std::vector<std::string> seen;
  for (const auto& line : lines_with(log, {"Requested Channel UUID", "Pseudo IPv4 Address",
                                           "New Channel Session created", "sending 200 OK"})) {
    seen.push_back(line.starts_with(wanted.back()) ? wanted.back() : line);
  }
  EXPECT_EQ(seen, wanted) << log.text();
}

// With no descriptor left for the relay socket, the instance cannot be set up: nothing
// is answered, so the initiator is never told to wait for it. A later message is
// answered as usual, the first thing on the control stream after the request.
TEST(ChannelSetup, the_responder_answers_nothing_when_it_cannot_bind_its_relay_socket) {
  CapturedLog log;
  ResponderRig r;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor number becomes the limit: no new descriptor can be made.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  send(r.rig, r.side, open_channel_request(kChannel, "test-bearer", "instance-1"));
  const bool refused = eventually([&] { return log_has(log, "Error binding UDP socket: "); }, 10s);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(refused) << log.text();

  send(r.rig, r.side, close_channel_request(kChannel, "instance-9", "test-bearer"));
  auto next = next_message(r.rig, r.side);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, close_channel_not_found_response("instance-9"));
  EXPECT_FALSE(log_has(log, "sending 200 OK")) << log.text();
  auto filed = r.rig.loop.run([&]() -> asio::awaitable<std::size_t> { co_return (co_await r.rig.sessions->lock())->size(); });
  EXPECT_EQ(filed, 0u);
}

}  // namespace
}  // namespace bm::agent

// The development edge relay as a real process on loopback, with two ends connected
// through the project's WebTransport client.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <regex>
#include <tuple>

#include "devedge/dev_edge_fixture.h"

namespace bm::devedge::test {
namespace {

using bm::test::Loop;

const std::string kInstance = "0d0d0d0d-1111-4222-8333-444444444444";

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Both ends connected, each with its control stream.
struct Connected {
  explicit Connected(std::vector<std::string> edge_args = {}, bool authorizations_from_file = false)
      : edge(world, std::move(edge_args), authorizations_from_file ? world.authorizations_file() : std::string()),
        a(loop, world.material(kEndA)),
        b(loop, world.material(kEndB)) {
    for (TestEnd* end : {&a, &b}) {
      loop.run_on_strand([&]() -> asio::awaitable<void> {
        auto connected = co_await end->connect(edge.url());
        EXPECT_TRUE(connected) << connected.error().message;
        auto control = co_await end->accept_control();
        EXPECT_TRUE(control) << control.error().message;
      });
    }
    // The relay takes an end into its routes on its own loop, a moment after it opened
    // the control stream; its log line says when.
    loop.run_on_strand([&]() -> asio::awaitable<void> {
      for (const char* end : {kEndA, kEndB}) {
        EXPECT_TRUE(co_await edge.wait_for_log(std::string("end ") + end + " connected"));
      }
    });
  }

  EdgeWorld world;
  DevEdgeProcess edge;
  Loop loop;
  TestEnd a;
  TestEnd b;
};

struct OpenedInstance {
  webtransport::Stream at_initiator;
  webtransport::Stream at_responder;
};

// A asks for an instance of kChannelAtoB; the relay passes the request on to B unchanged.
asio::awaitable<void> request_open(Connected& c, const std::string& instance) {
  auto request = agent::open_channel_request(kChannelAtoB, kBearer, instance);
  co_await c.a.send(request);
  EXPECT_EQ(co_await c.b.next_message(), request);
}

// A opens kChannelAtoB; B answers with a data stream it opened; A gets the stream the
// relay opened towards it, named by the answer's ids.
asio::awaitable<OpenedInstance> open_instance(Connected& c, const std::string& instance) {
  OpenedInstance opened;
  co_await request_open(c, instance);

  auto data = co_await c.b.session.open_bi();
  EXPECT_TRUE(data) << data.error().message;
  if (!data) co_return opened;
  opened.at_responder = *data;
  auto id = static_cast<std::uint64_t>(data->id());
  co_await c.b.send(agent::open_channel_response(instance, id, id));

  auto answer = co_await c.a.next_message();
  EXPECT_TRUE(answer);
  if (!answer) co_return opened;
  EXPECT_EQ(agent::get_status_code_from_response(*answer), 200);
  EXPECT_EQ(agent::get_header_value(*answer, "Channel-Instance-Id"), instance);
  auto accepted = co_await within(c.a.session.accept_bi(), 5s);
  EXPECT_TRUE(accepted && *accepted);
  if (!accepted || !*accepted) co_return opened;
  opened.at_initiator = **accepted;
  // The initiator pairs the stream with the answer by "send-{}-recv-{}" of its own ids.
  auto own_id = std::to_string(opened.at_initiator.id());
  EXPECT_EQ(agent::get_header_value(*answer, "Send-Stream-Id"), own_id);
  EXPECT_EQ(agent::get_header_value(*answer, "Recv-Stream-Id"), own_id);
  co_return opened;
}

TEST(DevEdge, OpensTheControlStreamFirstOnEverySession) {
  Connected c;
  // The first stream the relay opens on a session is its first server-side bidirectional one.
  EXPECT_EQ(c.a.control.id(), 1);
  EXPECT_EQ(c.b.control.id(), 1);
  auto log = c.edge.log();
  for (const char* end : {kEndA, kEndB}) {
    // Each line starts with the time in UTC to the millisecond.
    const std::regex line(std::string(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z end )") + end + " connected");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
  }
}

// Runs body against an edge with one loop and with four: with several, the two ends
// usually sit on different loops and every relayed burst crosses threads.
template <class Body>
void with_one_and_several_loops(Body body) {
  for (const char* loops : {"1", "4"}) {
    SCOPED_TRACE(std::string(loops) + " loops");
    Connected c({"--threads", loops});
    c.loop.run_on_strand([&] { return body(c); });
  }
}

TEST(DevEdge, RelaysAChannelInstanceFromOpenToClose) {
  with_one_and_several_loops([](Connected& c) -> asio::awaitable<void> {
    auto opened = co_await open_instance(c, kInstance);
    if (!opened.at_initiator) co_return;

    // Bytes both ways, then the end of each direction.
    EXPECT_TRUE(co_await opened.at_responder.write(bytes_of("from responder")));
    EXPECT_EQ(co_await read_exactly(opened.at_initiator, 14), "from responder");
    EXPECT_TRUE(co_await opened.at_initiator.write(bytes_of("from initiator")));
    EXPECT_EQ(co_await read_exactly(opened.at_responder, 14), "from initiator");
    EXPECT_TRUE(co_await opened.at_initiator.finish());
    std::array<std::uint8_t, 8> buffer{};
    auto end = co_await within(opened.at_responder.read_some(buffer), 5s);
    EXPECT_TRUE(end && *end && **end == 0);

    // Close request one way, its answer the other.
    auto close = agent::close_channel_request(kChannelAtoB, kInstance, kBearer);
    co_await c.a.send(close);
    EXPECT_EQ(co_await c.b.next_message(), close);
    co_await c.b.send(agent::close_channel_ok_response(kInstance));
    EXPECT_EQ(co_await c.a.next_message(), agent::close_channel_ok_response(kInstance));

    // The instance is gone: a second close is answered by the relay itself.
    co_await c.b.send(agent::close_channel_request(kChannelAtoB, kInstance, kBearer));
    EXPECT_EQ(co_await c.b.next_message(), agent::close_channel_not_found_response(kInstance));

    auto log = c.edge.log();
    EXPECT_NE(log.find(std::string("relay ") + kEndA + " -> " + kEndB), std::string::npos) << log;
    EXPECT_EQ(log.find(kBearer), std::string::npos) << log;
  });
}

TEST(DevEdge, AnswerNamingAStreamNotYetArrivedWaitsForItAndKeepsItsPlace) {
  Connected c;
  c.loop.run_on_strand([&]() -> asio::awaitable<void> {
    co_await request_open(c, kInstance);
    // B's next bidirectional stream after its session's CONNECT stream (0) is 4: the
    // answer names it before B opens it. The close B sends right after must not overtake it.
    co_await c.b.send(agent::open_channel_response(kInstance, 4, 4));
    auto close = agent::close_channel_request(kChannelAtoB, kInstance, kBearer);
    co_await c.b.send(close);
    EXPECT_TRUE(co_await c.edge.wait_for_log(std::string("end ") + kEndB + ": the answer waits for its data stream 4"))
        << c.edge.log();
    EXPECT_EQ(co_await c.a.next_message(300ms), std::nullopt);
    auto data = co_await c.b.session.open_bi();
    EXPECT_TRUE(data && data->id() == 4);
    if (!data) co_return;
    EXPECT_TRUE(co_await data->write(bytes_of("late stream")));

    auto answer = co_await c.a.next_message();
    EXPECT_TRUE(answer && agent::get_status_code_from_response(*answer) == 200) << answer.value_or("no answer");
    EXPECT_EQ(co_await c.a.next_message(), close);
    auto accepted = co_await within(c.a.session.accept_bi(), 5s);
    EXPECT_TRUE(accepted && *accepted);
    if (!accepted || !*accepted) co_return;
    EXPECT_EQ(co_await read_exactly(**accepted, 11), "late stream");
  });
}

// B's bidirectional streams after its session's CONNECT stream (0): 4, 8, ...
TEST(DevEdge, AnAnswerWaitingForItsStreamHoldsUpNoOtherInstance) {
  Connected c;
  const std::string slow = "0d0d0d0d-1111-4222-8333-00000000000a";
  const std::string quick = "0d0d0d0d-1111-4222-8333-00000000000b";
  c.loop.run_on_strand([&]() -> asio::awaitable<void> {
    for (const auto& instance : {slow, quick}) co_await request_open(c, instance);
    // The slow answer names stream 8, which B opens only after the quick one's 4.
    co_await c.b.send(agent::open_channel_response(slow, 8, 8));
    auto quick_stream = co_await c.b.session.open_bi();
    EXPECT_TRUE(quick_stream && quick_stream->id() == 4);
    if (!quick_stream) co_return;
    co_await c.b.send(agent::open_channel_response(quick, 4, 4));

    // Well within the 10 s the slow answer may wait for its stream.
    auto first = co_await c.a.next_message(3s);
    EXPECT_TRUE(first && agent::get_header_value(*first, "Channel-Instance-Id") == quick) << first.value_or("none");
    EXPECT_TRUE(first && agent::get_status_code_from_response(*first) == 200) << first.value_or("none");

    auto slow_stream = co_await c.b.session.open_bi();
    EXPECT_TRUE(slow_stream && slow_stream->id() == 8);
    auto second = co_await c.a.next_message();
    EXPECT_TRUE(second && agent::get_header_value(*second, "Channel-Instance-Id") == slow) << second.value_or("none");
    EXPECT_TRUE(second && agent::get_status_code_from_response(*second) == 200) << second.value_or("none");
  });
}

TEST(DevEdge, CloseRequestFromTheResponderReachesTheInitiator) {
  Connected c;
  c.loop.run_on_strand([&]() -> asio::awaitable<void> {
    auto opened = co_await open_instance(c, kInstance);
    auto close = agent::close_channel_request(kChannelAtoB, kInstance, kBearer);
    co_await c.b.send(close);
    EXPECT_EQ(co_await c.a.next_message(), close);
    co_await c.a.send(agent::close_channel_not_found_response(kInstance));
    EXPECT_EQ(co_await c.b.next_message(), agent::close_channel_not_found_response(kInstance));
  });
}

TEST(DevEdge, CloseForAnInstanceWhoseOtherEndLeftIsAnsweredByTheRelay) {
  Connected c;
  c.loop.run_on_strand([&]() -> asio::awaitable<void> {
    auto opened = co_await open_instance(c, kInstance);
    co_await c.b.session.close();
  });
  auto gone = std::string("end ") + kEndB + " disconnected";
  for (int i = 0; i < 250 && c.edge.log().find(gone) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  c.loop.run_on_strand([&]() -> asio::awaitable<void> {
    co_await c.a.send(agent::close_channel_request(kChannelAtoB, kInstance, kBearer));
    EXPECT_EQ(co_await c.a.next_message(), agent::close_channel_not_found_response(kInstance));
  });
}

// Bytes no two stretches of which look alike, so a chunk relayed twice, lost or out of
// order shows.
std::string counted_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += sizeof(std::uint32_t)) {
    const auto word = static_cast<std::uint32_t>(i / sizeof(std::uint32_t)) * 2654435761u + seed;
    std::memcpy(out.data() + i, &word, std::min(sizeof word, size - i));
  }
  return out;
}

// Writes all of data in pieces, then ends the stream.
asio::awaitable<bool> send_all(webtransport::Stream stream, std::string data) {
  constexpr std::size_t kPiece = 48 * 1024;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    if (!co_await stream.write(bytes_of(data).subspan(at, std::min(kPiece, data.size() - at)))) co_return false;
  }
  co_return static_cast<bool>(co_await stream.finish());
}

// All of a stream up to its end, as long as it is no longer than `limit`.
asio::awaitable<Result<std::string>> read_to_end(webtransport::Stream stream, std::size_t limit) {
  auto body = co_await read_exactly(stream, limit);
  if (!body) co_return body;
  std::array<std::uint8_t, 1> probe{};
  auto end = co_await within(stream.read_some(probe), 5s);
  if (!end || !*end || **end != 0) co_return fail("no clean end after the expected bytes");
  co_return body;
}

TEST(DevEdge, RelaysBulkBothWaysAtOnceInOrderToTheEnd) {
  with_one_and_several_loops([](Connected& c) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto opened = co_await open_instance(c, kInstance);
    if (!opened.at_initiator) co_return;
    // Many times a stream's window each way at once: the relay's copies fill up, wait for
    // room and go on, and both ends keep their order and end.
    constexpr std::size_t kSize = 3 * 1024 * 1024 + 5;
    const auto forth = counted_bytes(kSize, 1);
    const auto back = counted_bytes(kSize, 2);
    auto [sent_forth, sent_back, got_forth, got_back] =
        co_await (send_all(opened.at_initiator, forth) && send_all(opened.at_responder, back) &&
                  read_to_end(opened.at_responder, kSize) && read_to_end(opened.at_initiator, kSize));
    EXPECT_TRUE(sent_forth && sent_back);
    for (auto [got, sent, way] : {std::tuple{&got_forth, &forth, "initiator to responder"},
                                  std::tuple{&got_back, &back, "responder to initiator"}}) {
      SCOPED_TRACE(way);
      EXPECT_TRUE(*got) << got->error().message;
      EXPECT_TRUE(*got && **got == *sent);
    }
  });
}

TEST(DevEdge, ResetOfOneSideReachesTheOther) {
  with_one_and_several_loops([](Connected& c) -> asio::awaitable<void> {
    auto opened = co_await open_instance(c, kInstance);
    if (!opened.at_initiator) co_return;
    opened.at_responder.reset(7);
    std::array<std::uint8_t, 8> buffer{};
    auto read = co_await within(opened.at_initiator.read_some(buffer), 5s);
    EXPECT_TRUE(read && !*read) << "a reset must reach the other side and not look like a clean end";
    // The relay lets go of the instance both ways: the responder's own reading ends too,
    // though the initiator never sent or ended anything.
    auto back = co_await within(opened.at_responder.read_some(buffer), 5s);
    EXPECT_TRUE(back && !*back) << "the direction towards the responder must end with the reset";
  });
}

struct RefusedOpen {
  const char* name;
  const char* initiator;
  const char* channel;
  bool responder_connected;
  const char* status_line;
};

TEST(DevEdge, RefusesOpensItCannotRelay) {
  const RefusedOpen cases[] = {
      {"unknown channel", kEndA, "99999999-0000-4000-8000-000000000000", true, "BrindleMoors/1.1 403 Forbidden"},
      {"responder as initiator", kEndB, kChannelAtoB, true, "BrindleMoors/1.1 403 Forbidden"},
      {"responder not connected", kEndA, kChannelAtoB, false, "BrindleMoors/1.1 404 Not Found"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EdgeWorld world;
    DevEdgeProcess edge(world);
    Loop loop;
    TestEnd initiator(loop, world.material(test.initiator));
    const char* other_uuid = std::string(test.initiator) == kEndA ? kEndB : kEndA;
    TestEnd other(loop, world.material(other_uuid));
    loop.run_on_strand([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await initiator.connect(edge.url()));
      EXPECT_TRUE(co_await initiator.accept_control());
      if (test.responder_connected) {
        EXPECT_TRUE(co_await other.connect(edge.url()));
        EXPECT_TRUE(co_await other.accept_control());
      }
      co_await initiator.send(agent::open_channel_request(test.channel, kBearer, kInstance));
      auto answer = co_await initiator.next_message();
      EXPECT_TRUE(answer);
      if (!answer) co_return;
      EXPECT_TRUE(answer->starts_with(std::string(test.status_line) + "\r\n")) << *answer;
      EXPECT_EQ(agent::get_header_value(*answer, "Request"), "OpenChannel");
      EXPECT_EQ(agent::get_header_value(*answer, "Channel-Instance-Id"), kInstance);
      if (test.responder_connected) {
        EXPECT_EQ(co_await other.next_message(500ms), std::nullopt);
      }
    });
  }
}

TEST(DevEdge, ReadsAuthorizationsAddedWhileRunning) {
  Connected c;
  const std::string channel = "d4d4d4d4-0000-4000-8000-0000000000ba";
  c.world.state().run({"add-authorization", "--uuid", channel, "--initiator", kEndB, "--responder", kEndA});
  c.loop.run_on_strand([&]() -> asio::awaitable<void> {
    auto request = agent::open_channel_request(channel, kBearer, kInstance);
    co_await c.b.send(request);
    EXPECT_EQ(co_await c.a.next_message(), request);
  });
}

TEST(DevEdge, ReadsAuthorizationsFromAFile) {
  Connected c({}, true);
  c.loop.run_on_strand([&]() -> asio::awaitable<void> { co_await request_open(c, kInstance); });
}

TEST(DevEdge, RefusesAnEndFromAnotherCa) {
  EdgeWorld world;
  DevEdgeProcess edge(world);
  Loop loop;
  bm::test::TestCa foreign("Foreign CA");
  auto issued = foreign.issue("end", bm::test::with_dns({kEndA}));
  // The end trusts the relay's CA, but its own certificate comes from elsewhere.
  TestEnd end(loop, {issued.cert_pem, issued.key_pem, world.state().file("ca-cert.pem")});
  loop.run_on_strand([&]() -> asio::awaitable<void> {
    auto connected = co_await end.connect(edge.url());
    EXPECT_FALSE(connected);
  });
  EXPECT_EQ(edge.log().find(std::string("end ") + kEndA + " connected"), std::string::npos);
}

TEST(DevEdge, NoControlStreamSwitchOpensNone) {
  EdgeWorld world;
  DevEdgeProcess edge(world, {"--no-control-stream"});
  Loop loop;
  TestEnd end(loop, world.material(kEndA));
  loop.run_on_strand([&]() -> asio::awaitable<void> {
    auto connected = co_await end.connect(edge.url());
    EXPECT_TRUE(connected) << connected.error().message;
    EXPECT_FALSE(co_await end.accept_control(1500ms));
    EXPECT_FALSE(end.session.is_closed());
  });
}

TEST(DevEdge, DropControlSwitchRelaysNothing) {
  Connected c({"--drop-control"});
  c.loop.run_on_strand([&]() -> asio::awaitable<void> {
    co_await c.a.send(agent::open_channel_request(kChannelAtoB, kBearer, kInstance));
    EXPECT_EQ(co_await c.b.next_message(1500ms), std::nullopt);
  });
  EXPECT_NE(c.edge.log().find(std::string("drop ") + kEndA + " -> " + kEndB), std::string::npos) << c.edge.log();
}

TEST(DevEdge, DelaySwitchHoldsRelayedMessagesBack) {
  Connected c({"--delay-ms", "800"});
  c.loop.run_on_strand([&]() -> asio::awaitable<void> {
    auto request = agent::open_channel_request(kChannelAtoB, kBearer, kInstance);
    auto sent = std::chrono::steady_clock::now();
    co_await c.a.send(request);
    EXPECT_EQ(co_await c.b.next_message(), request);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 800ms);
  });
}

TEST(DevEdge, CloseAfterSwitchEndsEveryConnection) {
  Connected c({"--close-after-ms", "300"});
  for (TestEnd* end : {&c.a, &c.b}) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!end->session.is_closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(end->session.is_closed());
  }
}

}  // namespace
}  // namespace bm::devedge::test

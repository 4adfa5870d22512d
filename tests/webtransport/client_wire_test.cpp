// Our client against a server written byte by byte here: what the client sends, and
// what it makes of answers it must refuse.
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "webtransport/connect_stream.h"
#include "webtransport/http3_frame.h"
#include "webtransport/session_fixture.h"
#include "webtransport/settings.h"
#include "webtransport/stream_header.h"
#include "webtransport/support/hex.h"
#include "webtransport/varint.h"

namespace bm::webtransport::test {
namespace {

using asio::awaitable;

// What serve_by_hand sends. With an empty answer it also opens no stream, which suits clients that
// must give up on the settings alone.
struct RawServerPlan {
  Settings settings;
  Bytes answer;  // written on the request stream after its HEADERS arrived
};

// Serves one connection by hand; returns the request fields it read.
awaitable<HeaderFields> serve_by_hand(std::shared_ptr<quic::ServerEndpoint> server, RawServerPlan plan) {
  // Empty fields stand for every early end, such as a client that leaves before it sends a
  // request.
  auto connection = co_await server->accept();
  if (!connection) co_return HeaderFields{};
  auto control = co_await connection->open_uni();
  Bytes preface;
  // HTTP/3 wants the stream type first and SETTINGS as the first frame. The stream is never
  // finished here, because closing a control stream is a connection error.
  append_varint(preface, uni_stream_type::kControl);
  append_frame(preface, frame_type::kSettings, serialize_settings(plan.settings));
  co_await control->write(preface);

  auto request = co_await connection->accept_bi();
  if (!request) co_return HeaderFields{};
  ConnectStreamReader reader;
  HeaderFields fields;
  std::array<std::uint8_t, 4096> buffer{};
  // The HEADERS frame may arrive over several reads; the reader keeps the partial frame and gives
  // no event until it is whole.
  while (fields.empty()) {
    auto n = co_await request->read_some(buffer);
    // Zero bytes mean the client ended its stream before the request was complete.
    if (!n || *n == 0) co_return HeaderFields{};
    auto events = reader.feed(ByteView(buffer.data(), *n));
    // The front event can be taken as header fields because the reader refuses data that comes
    // before headers.
    if (events && !events->empty()) fields = std::get<HeaderFields>(events->front());
  }
  co_await request->write(plan.answer);
  if (!plan.answer.empty()) {
    // A stream of the session right behind the answer, with a few bytes.
    auto stream = co_await connection->open_bi();
    // The header names the session by the id of its request stream; this is how the client knows
    // where the stream belongs.
    Bytes bytes = bidi_stream_header(static_cast<std::uint64_t>(request->id()));
    append(bytes, as_bytes("from the server"));
    co_await stream->write(bytes);
    co_await stream->finish();
  }
  // Hold the connection until the client is done with it.
  co_await connection->closed();
  // Reached only after the connection has closed, so a caller waiting for the fields also waits
  // for the client to leave.
  co_return fields;
}

TEST(ClientWire, sends_a_browser_shaped_request_and_takes_streams_behind_the_answer) {
  Loop loop;
  Pki pki;
  auto server = bm::test::make_server(loop, pki);
  auto client = make_wt_client(loop, pki);
  const std::string url = fmt::format("https://{}:{}/wire?q=1", bm::test::kServerUuid, bm::test::port_of(server));
  // The answer is a HEADERS frame, 01, with three bytes, 03, and the section 00 00 d9, which is
  // :status 200.
  auto served = asio::co_spawn(loop.executor(), serve_by_hand(server, {local_settings(), hex("01 03 00 00 d9")}),
                               asio::use_future);
  loop.run([&]() -> awaitable<void> {
    auto session = co_await client->connect(url);
    // ASSERT would expand to a plain return, which a coroutine does not allow, hence EXPECT
    // followed by co_return.
    EXPECT_TRUE(session) << session.error().message;
    if (!session) co_return;
    auto stream = co_await session->accept_bi();
    EXPECT_TRUE(stream);
    auto data = co_await read_all(*stream);
    EXPECT_EQ(std::string(data->begin(), data->end()), "from the server");
    // serve_by_hand returns only when the connection has closed, so the session is closed before
    // served.get() below.
    co_await session->close(0, "");
  });
  // The comparison includes the order. HTTP/3 requires the names with a colon to come before the
  // ordinary ones.
  const HeaderFields want{{":scheme", "https"},
                          {":method", "CONNECT"},
                          {":authority", fmt::format("{}:{}", bm::test::kServerUuid, bm::test::port_of(server))},
                          {":path", "/wire?q=1"},
                          {":protocol", "webtransport"},
                          {"sec-webtransport-http3-draft02", "1"},
                          {"origin", fmt::format("https://{}:{}", bm::test::kServerUuid, bm::test::port_of(server))}};
  EXPECT_EQ(served.get(), want);
}

// A complete HEADERS frame, ready to be written as a plan's answer.
Bytes headers_frame(const HeaderFields& fields) {
  Bytes out;
  append_frame(out, frame_type::kHeaders, encode_header_fields(fields).value());
  return out;
}

TEST(ClientWire, fails_when_the_server_does_not_offer_a_session) {
  struct Case {
    const char* name;
    Settings settings;
    Bytes answer;
    const char* error;
  };
  // The first two cases lack one of the two needed settings and give no answer, so connect must
  // fail on the settings alone. The last two send full settings, so that only the answer can be
  // the cause.
  const Case cases[] = {
      {"no WebTransport settings", {{setting::kQpackMaxTableCapacity, 0}}, {}, "does not offer WebTransport"},
      {"datagrams not enabled", {{setting::kEnableWebTransport, 1}}, {}, "does not offer WebTransport"},
      {"answer 403", local_settings(), headers_frame({{":status", "403"}}), "status 403"},
      {"answer without status", local_settings(), headers_frame({{"server", "x"}}), "no :status"},
  };
  for (const auto& c : cases) {
    // Each case gets its own loop, server and client, so a connection from one cannot serve the
    // next.
    Loop loop;
    Pki pki;
    auto server = bm::test::make_server(loop, pki);
    auto client = make_wt_client(loop, pki);
    const std::string url = fmt::format("https://{}:{}/", bm::test::kServerUuid, bm::test::port_of(server));
    auto served = asio::co_spawn(loop.executor(), serve_by_hand(server, {c.settings, c.answer}), asio::use_future);
    auto session = loop.run([&]() -> awaitable<Result<Session>> { co_return co_await client->connect(url); });
    ASSERT_FALSE(session) << c.name;
    // Only the telling part of the message is fixed; the rest may change.
    EXPECT_NE(session.error().message.find(c.error), std::string::npos) << c.name << ": " << session.error().message;
    // The coroutine must finish before this round's loop and server go out of scope. That relies
    // on the failed connect closing its connection. The returned fields do not matter here.
    served.wait();
  }
}

}  // namespace
}  // namespace bm::webtransport::test

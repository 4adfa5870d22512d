// Our server against a client written byte by byte here, so that what goes on the wire
// is exactly what a test says: GREASE, malformed requests, missing settings.
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "webtransport/http3_frame.h"
#include "webtransport/session_fixture.h"
#include "webtransport/settings.h"
#include "webtransport/stream_header.h"
#include "webtransport/support/hex.h"
#include "webtransport/varint.h"

namespace bm::webtransport::test {
namespace {

using asio::awaitable;

Bytes control_stream_with(const Settings& settings) {
  Bytes out;
  append_varint(out, uni_stream_type::kControl);
  append_frame(out, frame_type::kSettings, serialize_settings(settings));
  return out;
}

// A HEADERS frame for the fields, after a GREASE frame as browsers send.
Bytes request_frames(const HeaderFields& fields) {
  Bytes out = hex("21 02 78 78");
  append_frame(out, frame_type::kHeaders, encode_header_fields(fields).value());
  return out;
}

awaitable<Result<Bytes>> read_to_end(quic::Stream stream) {
  co_return co_await read_all(Stream(std::move(stream), {}));
}

struct RawClient {
  explicit RawClient(quic::Connection c) : connection(std::move(c)) {}
  quic::Connection connection;

  // Opens the control stream and a GREASE unidirectional stream.
  awaitable<void> start(const Settings& settings) {
    auto control = co_await connection.open_uni();
    EXPECT_TRUE(control);
    EXPECT_TRUE(co_await control->write(control_stream_with(settings)));
    control_ = *control;
    auto grease = co_await connection.open_uni();
    EXPECT_TRUE(grease);
    EXPECT_TRUE(co_await grease->write(hex("21 de ad be ef")));
  }

  // Sends a request and reads the answer up to the end of the stream.
  awaitable<std::pair<quic::Stream, Bytes>> request(const HeaderFields& fields, bool finish) {
    auto stream = co_await connection.open_bi();
    EXPECT_TRUE(stream);
    EXPECT_TRUE(co_await stream->write(request_frames(fields)));
    if (finish) {
      EXPECT_TRUE(co_await stream->finish());
      auto answer = co_await read_to_end(*stream);
      co_return std::pair{*stream, answer.value_or(Bytes{})};
    }
    co_return std::pair{*stream, Bytes{}};
  }

 private:
  quic::Stream control_;
};

HeaderFields good_request(const std::string& authority) {
  return {{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
          {":authority", authority}, {":path", "/wire"}, {"origin", "https://page.test"}};
}

TEST(ServerWire, answers_400_to_requests_it_cannot_serve) {
  struct Case {
    const char* name;
    bool webtransport_settings;
    std::string field;
    std::string value;
  };
  const Case cases[] = {
      {"other protocol", true, ":protocol", "websocket"},
      {"plain GET", true, ":method", "GET"},
      {"client without WebTransport settings", false, "", ""},
  };
  for (const auto& c : cases) {
    LoopbackPeers peers;
    auto quic_client = bm::test::make_client(peers.loop, bm::test::client_credentials(peers.pki.client_material()));
    auto served = asio::co_spawn(
        peers.loop.executor(),
        [&]() -> awaitable<void> {
          auto connection = co_await peers.server->accept();
          // A request that is answered 400 is never handed to the application.
          auto request = co_await connection->session_request();
          EXPECT_FALSE(request) << c.name;
        },
        asio::use_future);
    const Bytes answer = peers.loop.run([&]() -> awaitable<Bytes> {
      auto connection = co_await quic_client->connect(bm::test::kServerUuid, peers.server->local_endpoint()->port());
      EXPECT_TRUE(connection);
      RawClient raw(*connection);
      Settings settings = local_settings();
      if (!c.webtransport_settings) settings = {{setting::kQpackMaxTableCapacity, 0}};
      co_await raw.start(settings);
      HeaderFields fields = good_request("x:1");
      for (auto& f : fields) {
        if (f.name == c.field) f.value = c.value;
      }
      auto [stream, bytes] = co_await raw.request(fields, true);
      connection->close(0, "");
      co_return bytes;
    });
    Bytes want;
    append_frame(want, frame_type::kHeaders, encode_header_fields({{":status", "400"}}).value());
    EXPECT_EQ(to_hex(answer), to_hex(want)) << c.name;
    served.wait();
  }
}

TEST(ServerWire, a_browser_shaped_session_opens_and_its_streams_arrive) {
  LoopbackPeers peers;
  auto quic_client = bm::test::make_client(peers.loop, bm::test::client_credentials(peers.pki.client_material()));
  auto accepted = asio::co_spawn(peers.loop.executor(), accept_one(peers.server), asio::use_future);

  peers.loop.run([&]() -> awaitable<void> {
    auto connection = co_await quic_client->connect(bm::test::kServerUuid, peers.server->local_endpoint()->port());
    EXPECT_TRUE(connection);
    RawClient raw(*connection);
    co_await raw.start(local_settings());
    auto [connect_stream, unused] = co_await raw.request(good_request("x:1"), false);
    // A GREASE capsule in a DATA frame right after the request, as browsers send.
    EXPECT_TRUE(co_await connect_stream.write(hex("00 04 52 f1 01 00")));

    // The answer browsers accept: HEADERS with :status 200 only.
    std::array<std::uint8_t, 5> answer{};
    std::size_t got = 0;
    while (got < answer.size()) {
      auto n = co_await connect_stream.read_some(std::span(answer).subspan(got));
      EXPECT_TRUE(n && *n > 0);
      if (!n || *n == 0) co_return;
      got += *n;
    }
    EXPECT_EQ(to_hex(answer), "01 03 00 00 d9");

    // A stream of the session, written by hand: signal, session id, payload.
    auto stream = co_await connection->open_bi();
    Bytes bytes = bidi_stream_header(static_cast<std::uint64_t>(connect_stream.id()));
    append(bytes, as_bytes("ping"));
    EXPECT_TRUE(co_await stream->write(bytes));
    EXPECT_TRUE(co_await stream->finish());

    auto session = accepted.get();
    EXPECT_TRUE(session) << session.error().message;
    auto incoming = co_await session->accept_bi();
    EXPECT_TRUE(incoming);
    auto data = co_await read_all(*incoming);
    EXPECT_EQ(std::string(data->begin(), data->end()), "ping");

    // Closing from the client side: capsule 0x2843 with code 7 and "bye", then FIN.
    EXPECT_TRUE(co_await connect_stream.write(hex("00 0a 68 43 07 00 00 00 07 62 79 65")));
    EXPECT_TRUE(co_await connect_stream.finish());
    const SessionClose seen = co_await session->closed();
    EXPECT_EQ(seen, (SessionClose{7, "bye"}));
  });
}

}  // namespace
}  // namespace bm::webtransport::test

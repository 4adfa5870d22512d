// A connection whose peer is gone ends at once: when its host answers "port unreachable"
// (if the endpoint asks for it; a lone report, which anybody could forge, ends nothing),
// or when the peer, started again with its secret, answers with a stateless reset.
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "quic_fixture.h"
#include "support/require_root.h"
#include "udp_relay.h"

namespace bm::test {
namespace {

using asio::awaitable;
using namespace std::chrono_literals;

// Passes everything on and keeps the client's latest datagram.
class RecordingRelay : public UdpRelay {
 public:
  static std::shared_ptr<RecordingRelay> start(const asio::any_io_executor& executor, std::uint16_t server_port) {
    return launch(std::shared_ptr<RecordingRelay>(new RecordingRelay(executor, server_port)));
  }
  Datagram latest_from_client() {
    std::lock_guard lock(mutex_);
    return latest_;
  }

 private:
  using UdpRelay::UdpRelay;
  void from_client(Datagram datagram) override {
    {
      std::lock_guard lock(mutex_);
      latest_ = datagram;
    }
    to_server(datagram);
  }
  std::mutex mutex_;
  Datagram latest_;
};

std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Sends, as 127.0.0.1, an ICMP "port unreachable" about `quoted` sent from the client's
// port to `to_port` on 127.0.0.1: what the host says when nothing listens there. The
// report quotes the IP and UDP headers and at most `quote_limit` bytes of the datagram.
void forge_port_unreachable(std::uint16_t from_port, std::uint16_t to_port, const std::vector<std::uint8_t>& quoted,
                            std::size_t quote_limit = 64) {
  const std::size_t quote = std::min(quoted.size(), quote_limit);
  std::vector<std::uint8_t> message(8 + 20 + 8 + quote, 0);
  message[0] = ICMP_DEST_UNREACH;
  message[1] = ICMP_PORT_UNREACH;
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<std::uint16_t>(20 + 8 + quoted.size()));
  ip.saddr = htonl(INADDR_LOOPBACK);
  ip.daddr = htonl(INADDR_LOOPBACK);
  std::memcpy(message.data() + 8, &ip, sizeof ip);
  udphdr udp{};
  udp.source = htons(from_port);
  udp.dest = htons(to_port);
  udp.len = htons(static_cast<std::uint16_t>(8 + quoted.size()));
  std::memcpy(message.data() + 28, &udp, sizeof udp);
  std::memcpy(message.data() + 36, quoted.data(), quote);
  std::uint16_t checksum = htons(internet_checksum(message.data(), message.size()));
  std::memcpy(message.data() + 2, &checksum, sizeof checksum);

  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(message.size()))
      << std::strerror(errno);
  ::close(fd);
}

// One byte there and back on the stream: the peer was heard from.
awaitable<bool> round_trip(quic::Stream client_side, quic::Stream server_side) {
  const std::uint8_t byte = 7;
  if (!co_await client_side.write(std::span(&byte, 1))) co_return false;
  auto got = co_await read_exactly(server_side, 1);
  if (got.size() != 1 || !co_await server_side.write(got)) co_return false;
  co_return (co_await read_exactly(client_side, 1)).size() == 1;
}

// A client that sends nothing unasked (no keep-alive), and ends its connection when the
// peer's host refuses it, reaching the server through a relay that keeps its latest
// datagram, so a test can forge the host's reports about it.
struct QuietClient {
  Loop loop;
  Pki pki;
  std::shared_ptr<quic::ServerEndpoint> server = make_server(loop, pki);
  std::shared_ptr<RecordingRelay> relay = RecordingRelay::start(loop.executor(), port_of(server));
  std::shared_ptr<quic::ClientEndpoint> client = make_client(loop, client_credentials(pki.client_material()), [] {
    quic::TransportSettings transport;
    transport.idle_timeout = 20s;
    transport.end_when_peer_unreachable = true;
    return transport;
  }());
  std::uint16_t client_port = client->local_endpoint()->port();

  // A report about the client's latest datagram, quoting at most `quote_limit` bytes of it.
  void refuse_latest(std::size_t quote_limit = 64) {
    forge_port_unreachable(client_port, relay->port(), relay->latest_from_client(), quote_limit);
  }
};

struct OpenStream {
  quic::Connection connection;
  quic::Stream client_side;
  quic::Stream server_side;
};

// Connects through the relay and opens one stream that both sides have seen.
awaitable<Result<OpenStream>> open_stream(QuietClient& world) {
  auto connection = co_await world.client->connect(kServerUuid, world.relay->port());
  if (!connection) co_return std::unexpected(connection.error());
  auto accepted = co_await world.server->accept();
  auto client_side = co_await connection->open_bi();
  if (!accepted || !client_side) co_return fail("no stream");
  const std::uint8_t byte = 1;
  co_await client_side->write(std::span(&byte, 1));
  auto server_side = co_await accepted->accept_bi();
  if (!server_side) co_return fail("no stream");
  co_await read_exactly(*server_side, 1);
  co_return OpenStream{std::move(*connection), std::move(*client_side), std::move(*server_side)};
}

struct GoneCase {
  const char* name;
  bool end_when_unreachable;
  std::chrono::milliseconds idle_timeout;
  quic::CloseInfo::Kind want;
};

TEST(PeerUnreachable, a_peer_whose_port_closed_ends_the_connection_when_asked) {
  // Asked: the keep-alive's report and its retransmission's end it long before the idle
  // time-out would; not asked: the idle time-out does.
  const std::vector<GoneCase> cases = {
      {"asked", true, 20s, quic::CloseInfo::Kind::PeerUnreachable},
      {"not asked", false, 1s, quic::CloseInfo::Kind::IdleTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    Pki pki;
    auto server = make_server(loop, pki);
    auto relay = RecordingRelay::start(loop.executor(), port_of(server));
    quic::TransportSettings transport;
    transport.idle_timeout = c.idle_timeout;
    transport.keep_alive_interval = 100ms;
    transport.end_when_peer_unreachable = c.end_when_unreachable;
    auto client = make_client(loop, client_credentials(pki.client_material()), transport);
    auto closed = loop.run(
        [&]() -> awaitable<quic::CloseInfo> {
          auto connection = co_await client->connect(kServerUuid, relay->port());
          EXPECT_TRUE(connection) << connection.error().message;
          if (!connection) co_return quic::CloseInfo{};
          // The peer's process is gone: its port answers "unreachable" from now on.
          relay->stop();
          co_return co_await connection->closed();
        },
        60s);
    EXPECT_EQ(closed.kind, c.want) << closed.text();
    if (c.end_when_unreachable) {
      EXPECT_EQ(closed.text(), "closed: the peer's host refuses its datagrams (port unreachable)");
    }
  }
}

TEST(PeerUnreachable, a_quiet_connection_probes_soon_after_a_first_refusal) {
  // One datagram after the peer is gone brings the first refusal at once; the DATAGRAM
  // frame is never sent again, so the connection is as quiet as one whose keep-alive was
  // just refused. The second refusal must not wait for the next keep-alive.
  constexpr auto kKeepAlive = 5s;
  Loop loop;
  Pki pki;
  quic::TransportSettings transport;
  transport.idle_timeout = 60s;
  transport.keep_alive_interval = kKeepAlive;
  transport.max_datagram_frame_size = 1200;
  transport.end_when_peer_unreachable = true;
  auto server = make_server(loop, pki, &transport);
  auto relay = RecordingRelay::start(loop.executor(), port_of(server));
  auto client = make_client(loop, client_credentials(pki.client_material()), transport);
  std::chrono::steady_clock::duration took{};
  auto closed = loop.run(
      [&]() -> awaitable<quic::CloseInfo> {
        auto connection = co_await client->connect(kServerUuid, relay->port());
        EXPECT_TRUE(connection) << connection.error().message;
        if (!connection) co_return quic::CloseInfo{};
        // Datagrams there and back, then one more there: the peer's answer acknowledges
        // all the client sent before it, the last datagram carries the client's
        // acknowledgement of that answer, and a DATAGRAM frame is never sent again. So
        // the client owes nothing once the peer is gone.
        auto accepted = co_await server->accept();
        EXPECT_TRUE(accepted);
        if (!accepted) co_return quic::CloseInfo{};
        connection->send_datagram({1});
        EXPECT_TRUE(co_await accepted->receive_datagram());
        accepted->send_datagram({2});
        EXPECT_TRUE(co_await connection->receive_datagram());
        connection->send_datagram({3});
        EXPECT_TRUE(co_await accepted->receive_datagram());
        relay->stop();
        co_await relay->settled();
        const auto stopped = std::chrono::steady_clock::now();
        connection->send_datagram({4});
        auto info = co_await connection->closed();
        took = std::chrono::steady_clock::now() - stopped;
        co_return info;
      },
      60s);
  EXPECT_EQ(closed.kind, quic::CloseInfo::Kind::PeerUnreachable) << closed.text();
  // A probe about a second after the first refusal; without it the keep-alive comes
  // a whole interval later.
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(PeerUnreachable, only_two_reports_with_nothing_heard_between_end_the_connection) {
  BM_REQUIRE_ROOT();
  QuietClient world;
  auto outcome = world.loop.run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto open = co_await open_stream(world);
    if (!open) co_return std::vector<std::string>{open.error().message};

    // Reports with the peer heard from between them: nothing ends.
    for (int i = 0; i < 3; ++i) {
      world.refuse_latest();
      // Twice: the report may reach the socket after the first answer did.
      for (int trip = 0; trip < 2; ++trip) {
        if (!co_await round_trip(open->client_side, open->server_side)) seen.push_back("round trip failed");
      }
    }
    seen.push_back(open->connection.is_closed() ? "closed" : "open");
    // Two with nothing heard between them: the peer's host keeps refusing.
    world.refuse_latest();
    world.refuse_latest();
    seen.push_back((co_await open->connection.closed()).text());
    co_return seen;
  });
  EXPECT_EQ(outcome, (std::vector<std::string>{"open", "closed: the peer's host refuses its datagrams (port unreachable)"}));
}

TEST(PeerUnreachable, a_report_quoting_too_little_to_name_the_connection_is_no_report) {
  // Any host may quote no more than the UDP header, and anybody can send such a report:
  // it must neither end the process nor count towards the two that end the connection.
  BM_REQUIRE_ROOT();
  struct Cut {
    const char* name;
    std::size_t quoted;  // bytes of the refused datagram the report quotes
  };
  const std::vector<Cut> cuts = {
      {"the UDP header only", 0},
      {"the first byte", 1},
      {"cut inside the connection ID", 4},
  };
  QuietClient world;
  auto outcome = world.loop.run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto open = co_await open_stream(world);
    if (!open) co_return std::vector<std::string>{open.error().message};
    for (const auto& cut : cuts) {
      // Two with nothing heard between: were they reports, the second would end it. A
      // round trip after them is read after them (reports are taken first).
      world.refuse_latest(cut.quoted);
      world.refuse_latest(cut.quoted);
      const bool answered = co_await round_trip(open->client_side, open->server_side);
      seen.push_back(std::string(cut.name) + (answered && !open->connection.is_closed() ? ": open" : ": closed"));
    }
    // Whole quotes still count: the cut ones reached the connection and were let go.
    world.refuse_latest();
    world.refuse_latest();
    seen.push_back((co_await open->connection.closed()).text());
    co_return seen;
  });
  EXPECT_EQ(outcome, (std::vector<std::string>{"the UDP header only: open", "the first byte: open",
                                               "cut inside the connection ID: open",
                                               "closed: the peer's host refuses its datagrams (port unreachable)"}));
}

struct RestartCase {
  const char* name;
  std::string first_secret;
  std::string second_secret;
  std::chrono::milliseconds idle_timeout;
  quic::CloseInfo::Kind want;
};

TEST(PeerRestart, a_server_started_again_with_its_secret_resets_the_connection) {
  const std::vector<RestartCase> cases = {
      {"the same secret", "secret one", "secret one", 20s, quic::CloseInfo::Kind::StatelessReset},
      // The reset's token does not match: the client cannot tell it from noise.
      {"another secret", "secret one", "secret two", 1s, quic::CloseInfo::Kind::IdleTimeout},
      {"no secret", "", "", 1s, quic::CloseInfo::Kind::IdleTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    Pki pki;
    auto server_with = [&](const std::string& secret) {
      auto config = agent::make_server_config(pki.server_material());
      EXPECT_TRUE(config) << config.error().message;
      config->stateless_reset_secret = secret;
      auto server = quic::ServerEndpoint::create(loop.executor(), *config);
      EXPECT_TRUE(server) << server.error().message;
      return *server;
    };
    auto first = server_with(c.first_secret);
    auto relay = RecordingRelay::start(loop.executor(), port_of(first));
    quic::TransportSettings transport;
    transport.idle_timeout = c.idle_timeout;
    transport.keep_alive_interval = 100ms;
    auto client = make_client(loop, client_credentials(pki.client_material()), transport);
    auto second = server_with(c.second_secret);
    auto closed = loop.run(
        [&]() -> awaitable<quic::CloseInfo> {
          auto connection = co_await client->connect(kServerUuid, relay->port());
          EXPECT_TRUE(connection) << connection.error().message;
          if (!connection) co_return quic::CloseInfo{};
          // The first server's process is gone; the second answers at its address.
          relay->retarget(port_of(second));
          co_return co_await connection->closed();
        },
        60s);
    EXPECT_EQ(closed.kind, c.want) << closed.text();
    if (c.want == quic::CloseInfo::Kind::StatelessReset) {
      EXPECT_EQ(closed.text(), "closed by peer: stateless reset (the peer no longer knows the connection)");
    }
  }
}

}  // namespace
}  // namespace bm::test

// The Authorization Manager client against a hostile server: a certificate probe that
// trickles its handshake, and reply bodies too large or endless.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/am/https_client.h"
#include "agent/am/server_cert.h"
#include "agent/am/tls_client_config.h"
#include "agent/am/support/hostile_tls_server.h"
#include "common/x509.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using testing::HostileConnection;
using testing::HostileTlsServer;

// A TLS record header, then one byte at a time, each well within a per-read time-out;
// gives up after a minute so a probe without an overall deadline fails instead of hanging.
void trickle_handshake(HostileConnection& connection) {
  if (!connection.write("\x16\x03\x01\x40\x00")) return;
  for (int i = 0; i < 600 && !connection.stopping(); ++i) {
    std::this_thread::sleep_for(100ms);
    if (!connection.write(std::string(1, '\x02'))) return;
  }
}

TEST(HostileServer, the_certificate_probe_ends_at_one_deadline_however_slowly_bytes_arrive) {
  HostileTlsServer server(trickle_handshake);
  NetworkTimeouts timeouts{1s, 1s};
  auto start = std::chrono::steady_clock::now();
  auto outcome = probe_and_verify_server_cert(server.endpoint(), std::nullopt, timeouts);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "The TLS handshake timed out");
  // The trickle goes on for a minute; only the deadline ends the probe before that.
  EXPECT_LT(took, 30s);
}

// Answers every request with `head` and then `body()` chunks until the peer stops reading.
HostileTlsServer::Behaviour reply_with(std::string head, std::string chunk, std::size_t max_bytes) {
  return [head, chunk, max_bytes](HostileConnection& connection) {
    if (!connection.accept_tls() || !connection.read_request_head() || !connection.write(head)) return;
    for (std::size_t sent = 0; sent < max_bytes && !connection.stopping(); sent += chunk.size()) {
      if (!connection.write(chunk)) return;
    }
  };
}

std::string chunked(const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

TEST(HostileServer, reply_bodies_above_the_cap_fail_cleanly) {
  const std::string block(64 * 1024, 'x');
  const std::size_t plenty = std::size_t{1} << 30;  // endless as far as the client can tell
  struct Case {
    std::string name;
    std::string head;
    std::string chunk;
    std::size_t bytes;
    bool fails;
  };
  std::vector<Case> cases{
      {"endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(block), plenty, true},
      {"a declared gigabyte", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", block, plenty, true},
      {"endless body until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", block, plenty, true},
      {"three megabytes fit", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", 48 * block.size()), block,
       48 * block.size(), false},
  };
  for (const auto& c : cases) {
    HostileTlsServer server(reply_with(c.head, c.chunk, c.bytes));
    auto der = pem_to_der(server.cert_pem());
    ASSERT_TRUE(der);
    auto config = build_tls_config_with_accepted_cert(*der, std::nullopt, std::nullopt);
    ASSERT_TRUE(config);
    auto client = HttpsClient::create(std::move(*config), NetworkTimeouts{5s, 60s});
    ASSERT_TRUE(client);
    auto reply = client->send(HttpRequest{"GET", server.endpoint() + "/api/edge", {}, ""});
    if (c.fails) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message, fmt::format("The reply body is larger than {} bytes", kMaxReplyBodyBytes))
          << c.name;
    } else {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
      EXPECT_EQ(reply->body.size(), c.bytes) << c.name;
    }
  }
}

}  // namespace
}  // namespace bm::agent

/*
 * Plays the server end of a session so a test can talk to the agent over a real loopback
 * connection. The constructor builds a listening server, info() tells the end where to find it,
 * and accept_end() turns the next connection into an EdgeSide. From there send() and
 * next_message() work on its control stream, so they need an edge that opened one.
 */
#include "agent/support/test_edge.h"

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace bm::agent::test {

asio::awaitable<Result<void>> EdgeSide::send(std::string message) {
  co_return co_await control.write(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

asio::awaitable<Result<std::string>> EdgeSide::next_message() {
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    // One read may bring half a message or several, so the buffer is searched before reading
    // again. With "A\r\n\r\nB" received, "A\r\n\r\n" is returned and "B" stays for the next call.
    if (auto end = received.find("\r\n\r\n"); end != std::string::npos) {
      std::string message = received.substr(0, end + 4);
      received.erase(0, end + 4);
      co_return message;
    }
    auto n = co_await control.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail("the end finished the control stream");
    received.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

TestEdge::TestEdge(const asio::any_io_executor& executor, const EndTlsMaterial& edge_identity, std::string edge_uuid,
                   std::optional<std::uint64_t> end_stream_credit)
    : uuid_(std::move(edge_uuid)) {
  auto config = make_server_config(edge_identity);
  if (!config) throw std::runtime_error(config.error().message);
  if (end_stream_credit) config->transport.max_concurrent_bidi_streams = *end_stream_credit;
  // Port 0 lets the system pick a free port, which info() reads back from the running server.
  config->bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto server = webtransport::Server::create(executor, *config);
  if (!server) throw std::runtime_error(server.error().message);
  server_ = *server;
}

EdgeInfo TestEdge::info() const {
  const std::uint16_t port = server_->local_endpoint()->port();
  return EdgeInfo{uuid_, "https://" + uuid_ + ":" + std::to_string(port), "127.0.0.1", port};
}

asio::awaitable<Result<EdgeSide>> TestEdge::accept_end(bool open_control) {
  auto connection = co_await server_->accept();
  if (!connection) co_return std::unexpected(connection.error());
  auto request = co_await connection->session_request();
  if (!request) co_return std::unexpected(request.error());
  auto session = co_await request->accept();
  if (!session) co_return std::unexpected(session.error());
  EdgeSide side{*session, {}, {}};
  if (open_control) {
    auto control = co_await side.session.open_bi();
    if (!control) co_return std::unexpected(control.error());
    side.control = *control;
  }
  co_return side;
}

}  // namespace bm::agent::test

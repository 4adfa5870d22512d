#include "webtransport/session_fixture.h"

// Out of line: inlined into a test body, these coroutines make g++ 12 warn falsely
// about asio's frame deallocation.
namespace bm::webtransport::test {

// Reads until the peer finishes the stream.
asio::awaitable<Result<Bytes>> read_all(Stream stream) {
  Bytes out;
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Sends back everything the peer sends, then finishes.
asio::awaitable<void> echo(Stream stream) {
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return;
    if (*n == 0) break;
    if (!co_await stream.write(std::span(buffer.data(), *n))) co_return;
  }
  co_await stream.finish();
}

// The server side of most tests: accepts one session request and the session.
asio::awaitable<Result<Session>> accept_one(std::shared_ptr<Server> server) {
  auto connection = co_await server->accept();
  if (!connection) co_return std::unexpected(connection.error());
  auto request = co_await connection->session_request();
  if (!request) co_return std::unexpected(request.error());
  co_return co_await request->accept();
}

}  // namespace bm::webtransport::test

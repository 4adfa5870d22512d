// GCC 12 reports a false null dereference inside Asio's epoll reactor, which every
// socket user compiles in.

#include "agent/core/status_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "agent/base/agent_log.h"
#include "common/error.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using stream = asio::local::stream_protocol;

constexpr int kBindAttempts = 10;

// Binds, sets the mode and only then listens, so no client can connect to the socket
// before it has its final permissions.
std::error_code bind_once(StatusListener& listener, const std::string& path) {
  std::error_code ec;
  listener.open(stream(), ec);
  if (!ec) listener.bind(stream::endpoint(path), ec);
  if (!ec && ::chmod(path.c_str(), kStatusSocketMode) != 0) ec = std::error_code(errno, std::system_category());
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) listener.close();
  return ec;
}

asio::awaitable<void> serve_connection(stream::socket connection, StatusSources sources) {
  StatusInfo status = co_await build_status(sources.registration, sources.sessions, sources.state, sources.mapper);
  std::string text;
  try {
    text = to_json(status).dump();
  } catch (const nlohmann::json::exception&) {
    co_return;  // closing without data tells the client there is no document
  }
  // A failed or short write only ends this connection; nobody is told.
  co_await asio::async_write(connection, asio::buffer(text), as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<std::optional<StatusListener>> bind_status_socket(std::string path) {
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 1;; ++attempt) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    StatusListener listener(executor);
    std::error_code ec = bind_once(listener, path);
    if (!ec) co_return std::move(listener);
    if (ec == std::errc::address_in_use && attempt < kBindAttempts) {
      AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Status socket bind attempt {} failed (EADDRINUSE), retrying...",
                attempt);
      asio::steady_timer pause(executor, 200ms);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Failed to bind status socket {}: {} — utility status will be unavailable",
              path, os_error_text(ec.value()));
    co_return std::nullopt;
  }
}

asio::awaitable<void> serve_status(StatusListener listener, StatusSources sources) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, connection] = co_await listener.async_accept(as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      AGENT_LOG(BaseWebTransport, Error, kDirNone, "Status server accept error: {}", os_error_text(ec.value()));
      continue;
    }
    asio::co_spawn(executor, serve_connection(std::move(connection), sources), asio::detached);
  }
}

}  // namespace bm::agent

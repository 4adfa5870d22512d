#include "agent/edge/pseudo_server.h"

#include <asio/this_coro.hpp>

#include "agent/base/agent_log.h"
#include "common/strand.h"

namespace bm::agent {
namespace {

asio::awaitable<void> run_server_session(webtransport::ServerConnection connection, PseudoSessionHandler handler,
                                         StopSignal scope) {
  auto request = co_await scope.until_stopped(connection.session_request());
  if (!request || !*request) co_return;
  auto session = co_await scope.until_stopped((*request)->accept());
  if (!session || !*session) co_return;
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Accepted incoming pseudo webtransport session");
  co_await scope.until_stopped(handler(std::move(**session)));
}

}  // namespace

asio::awaitable<void> run_pseudo_server_accept_loop(std::shared_ptr<webtransport::Server> server,
                                                    PseudoSessionHandler handler, StopSignal scope, TaskGroup tasks) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await scope.until_stopped(server->accept());
    if (!connection || !*connection) co_return;
    // On the edge session's strand, which the inner connections' work shares: the
    // session's stream operations complete in place, and its waits race the scope's
    // end directly.
    tasks.spawn(strand_on(executor), run_server_session(std::move(**connection), handler, scope));
  }
}

}  // namespace bm::agent

#pragma once
// The responder side's local WebTransport server of one edge session: the
// accept loop takes every incoming connection and runs a server session task
// for it, which accepts the session request without examining it and hands the
// session to the inner-session handler. The peer's identity is checked by that
// handler, not here.
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/stop_signal.h"
#include "common/task_group.h"
#include "webtransport/server.h"

namespace bm::agent {

// Runs one accepted inner session until it ends.
using PseudoSessionHandler = std::function<asio::awaitable<void>(webtransport::Session session)>;

// Ends when the scope stops or the server is closed; session tasks join tasks.
asio::awaitable<void> run_pseudo_server_accept_loop(std::shared_ptr<webtransport::Server> server,
                                                    PseudoSessionHandler handler, StopSignal scope, TaskGroup tasks);

}  // namespace bm::agent

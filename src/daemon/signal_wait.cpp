/*
 * Catches both signals through one signal_set on the coroutine's executor, so the code after the
 * wait runs as ordinary code and not inside a signal handler.
 */
#include "daemon/signal_wait.h"

#include <csignal>
#include <iostream>

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/process_exit.h"
#include "daemon/daemon_log.h"

namespace bm::daemon {

asio::awaitable<void> wait_for_shutdown() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  std::error_code error;
  signals.add(SIGTERM, error);
  if (error) {
    std::cerr << "failed to register SIGTERM handler\n";
    exit_process(1);
  }
  signals.add(SIGINT, error);
  if (error) {
    std::cerr << "failed to register SIGINT handler\n";
    exit_process(1);
  }
  int signal = co_await signals.async_wait(asio::use_awaitable);
  // Only two signals were added, so one that is not SIGTERM is SIGINT.
  signal_log().info("Received {}", signal == SIGTERM ? "SIGTERM" : "SIGINT");
}

}  // namespace bm::daemon

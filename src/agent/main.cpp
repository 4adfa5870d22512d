// brindlemoors-end: the end agent. The first argument selects the mode, byte for byte:
// "version", "status", "init", "--help" or "-h", anything else runs the agent.
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include "agent/core/agent_services.h"
#include "agent/core/init_command.h"
#include "agent/core/process_setup.h"
#include "agent/core/run_mode.h"
#include "agent/core/status_command.h"
#include "common/memory_return.h"
#include "common/open_file_limit.h"
#include "common/process_exit.h"
#include "shared/version.h"

namespace {

// A few threads only: with few threads a post is mostly taken up by the thread that
// made it, instead of waking another one (futex wake-ups and context switches were most
// of the agent's CPU with 256 threads). Blocking work runs on threads of its own, never
// on these. Measured: 4 threads carried the most through the tunnel, 1, 2 and 8 no more.
constexpr int kWorkerThreads = 4;

// Asking for help must not start run mode (as root that opens the packet device and adds
// routes).
constexpr std::string_view kUsage =
    "Usage: brindlemoors-end [version | status | init OPTIONS]\n"
    "  (no argument)  run the agent in the working directory (the daemon's way)\n"
    "  version        print the version\n"
    "  status         print the running agent's status document\n"
    "  init --auth-manager-endpoint URL [--end-name NAME]\n"
    "       [--protection-code CODE | --protection-code-stdin] [--accept-server-cert PEM]\n"
    "                 register this end\n";

// The data path (edge connection, inner sessions, channel instances) has a thread of
// its own: its work runs on one strand anyway, and on a loop of one thread handing work
// on never wakes another thread, nor moves the work to a thread whose caches are cold.
class DataPathThread {
 public:
  DataPathThread() : loop_(1), work_(asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}
  ~DataPathThread() { stop(); }
  asio::any_io_executor executor() { return loop_.get_executor(); }
  // Ends the loop; what works there is no longer run.
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    loop_.stop();
    thread_.join();
  }

 private:
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

int run_mode() {
  bm::limit_allocator_arenas();
  bm::agent::defer_heap_trimming();
  DataPathThread data_path;
  asio::io_context runtime(kWorkerThreads);
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  workers.reserve(kWorkerThreads);
  for (int i = 0; i < kWorkerThreads; ++i) workers.emplace_back([&runtime] { runtime.run(); });

  // Ended by a stop signal, the agent first undoes its changes to the system (its
  // routes), then ends as the signal would have ended it.
  asio::signal_set stop_signals(runtime, SIGTERM, SIGINT, SIGHUP);
  stop_signals.async_wait([](const std::error_code& error, int signal) {
    if (error) return;
    bm::run_exit_cleanups();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  });

  bm::agent::AgentServices services(data_path.executor());
  bm::agent::TimerSleeper sleeper;
  auto done = asio::co_spawn(runtime, bm::agent::run_agent(services, sleeper), asio::use_future);
  int code = 0;
  try {
    done.get();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    code = 1;
  }
  bm::run_exit_cleanups();
  work.reset();
  runtime.stop();
  for (auto& t : workers) t.join();
  data_path.stop();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  bm::raise_open_file_limit();
  std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "version") {
    std::cout << "brindlemoors-end version " << bm::shared::kVersion << "\n";
    return 0;
  }
  if (mode == "--help" || mode == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (mode == "status") return bm::agent::status_command();
  if (mode == "init") return bm::agent::init_command(std::vector<std::string>(argv + 2, argv + argc));
  return run_mode();
}

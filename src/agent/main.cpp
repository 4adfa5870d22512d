// brindlemoors-end: the end agent. The first argument selects the mode, byte for byte:
// "version", "status", "init", anything else runs the agent.
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "agent/core/agent_services.h"
#include "agent/core/init_command.h"
#include "agent/core/process_setup.h"
#include "agent/core/run_mode.h"
#include "agent/core/status_command.h"
#include "shared/version.h"

namespace {

constexpr int kWorkerThreads = 256;

int run_mode() {
  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  workers.reserve(kWorkerThreads);
  for (int i = 0; i < kWorkerThreads; ++i) workers.emplace_back([&runtime] { runtime.run(); });

  bm::agent::AgentServices services;
  bm::agent::TimerSleeper sleeper;
  auto done = asio::co_spawn(runtime, bm::agent::run_agent(services, sleeper), asio::use_future);
  int code = 0;
  try {
    done.get();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    code = 1;
  }
  work.reset();
  runtime.stop();
  for (auto& t : workers) t.join();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  bm::agent::raise_open_file_limit();
  std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "version") {
    std::cout << "brindlemoors-end version " << bm::shared::kVersion << "\n";
    return 0;
  }
  if (mode == "status") return bm::agent::status_command();
  if (mode == "init") return bm::agent::init_command(std::vector<std::string>(argv + 2, argv + argc));
  return run_mode();
}

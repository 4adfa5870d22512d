#include "utility/cli/serve_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <stop_token>
#include <thread>

#include "common/process_exit.h"
#include "platform/command_runner.h"
#include "platform/service_manager.h"
#include "shared/product_paths.h"
#include "utility/api/api_server.h"
#include "utility/api/registration_routes.h"

namespace bm::utility {
namespace {

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Ends the whole process soon after the process that started the server is gone, so a
// server with administrator rights never outlives its window.
void watch_parent(std::stop_token stop, pid_t parent) {
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; }) || stop.stop_requested()) return;
    if (::kill(parent, 0) != 0 && errno == ESRCH) {
      std::fprintf(stderr, "Parent process %d exited, shutting down.\n", static_cast<int>(parent));
      exit_process(0);
    }
  }
}

std::filesystem::path own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace

int serve_command(const ServeOptions& options) {
  if (port_accepts(options.port)) {
    std::fprintf(stderr, "Port %u is already in use.\n", options.port);
    return 0;
  }
  std::jthread parent_watcher;
  if (options.parent_pid)
    parent_watcher = std::jthread(watch_parent, static_cast<pid_t>(*options.parent_pid));

  auto service_manager =
      platform::make_service_manager(std::filesystem::path(shared::kDaemonJobFile), platform::system_command_runner());
  ApiContext context;
  context.home_directory = std::filesystem::path(shared::kHomeDirectory);
  context.status_socket_path = std::string(shared::kStatusSocketPath);
  context.agent_program = find_end_binary(own_executable());
  context.service_manager = service_manager.get();
  start_server(options.port, options.token_file, std::move(context));
  return 0;
}

}  // namespace bm::utility

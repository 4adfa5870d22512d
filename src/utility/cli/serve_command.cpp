#include "utility/cli/serve_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/memory_return.h"
#include "common/open_file_limit.h"
#include "common/process_exit.h"
#include "platform/command_runner.h"
#include "platform/executable_path.h"
#include "platform/process_watch.h"
#include "platform/service_manager.h"
#include "shared/product_paths.h"
#include "utility/api/api_server.h"
#include "utility/api/registration_routes.h"
#include "utility/updater/updater.h"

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

// Ends the whole process once the process that started the server is gone, so a server
// with administrator rights never outlives its window. The wait holds the process
// itself, not its number, so a new process given the same number is not mistaken for
// it; where that handle cannot be had, the number is polled every 2 s.
void watch_parent(pid_t parent) {
  // A parent already gone at the start is reported no sooner than a polling watcher's
  // first look would, so the server is seen to start first.
  const auto first_look = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  if (auto waited = platform::wait_for_process_end(parent); !waited) {
    std::fprintf(stderr, "Watching process %d by its number: %s\n", static_cast<int>(parent),
                 waited.error().message.c_str());
    while (!(::kill(parent, 0) != 0 && errno == ESRCH)) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  std::this_thread::sleep_until(first_look);
  std::fprintf(stderr, "Parent process %d exited, shutting down.\n", static_cast<int>(parent));
  exit_process(0);
}

}  // namespace

int serve_command(const ServeOptions& options) {
  limit_allocator_arenas();
  // Each connection and each status request holds a descriptor.
  raise_open_file_limit();
  // Another program on the port is a failure to start, not a normal end: the caller
  // must not take it for a running server.
  if (port_accepts(options.port)) {
    std::fprintf(stderr, "Port %u is already in use.\n", options.port);
    return 1;
  }
  if (options.parent_pid) std::thread(watch_parent, static_cast<pid_t>(*options.parent_pid)).detach();

  auto service_manager =
      platform::make_service_manager(std::filesystem::path(shared::kDaemonJobFile), platform::system_command_runner());
  ApiContext context;
  context.home_directory = std::filesystem::path(shared::kHomeDirectory);
  context.status_socket_path = std::string(shared::kStatusSocketPath);
  auto self = platform::own_executable_path();
  context.agent_program = self ? find_end_binary(*self) : std::filesystem::path();
  context.updater = &process_updater();
  context.parent_pid = options.parent_pid;
  context.session = options.session;
  context.service_manager = service_manager.get();
  start_server(options.port, options.token_file, std::move(context));
  return 0;
}

}  // namespace bm::utility

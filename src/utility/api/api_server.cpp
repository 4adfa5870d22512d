#include "utility/api/api_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include <asio.hpp>

#include "common/ending_signals.h"
#include "common/process_exit.h"
#include "utility/api/api_connection.h"
#include "utility/api/api_routes.h"
#include "utility/api/session_token.h"

namespace bm::utility {
namespace {

// Asio opens its sockets without close-on-exec. Programs started by handlers never
// inherit them anyway (the runner closes all but the standard streams in the child);
// this keeps them out of any other way into a program.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

// Connection threads (one per CPU, each with a loop of its own) drive the connections,
// handed out in turn by the first, which also accepts; handlers that may wait run on the
// worker pool, so a slow client or a slow handler never holds up another request.
struct ApiServer::Impl {
  ApiContext context;
  ServerLimits limits;
  const std::vector<Route>& routes = api_routes();
  std::vector<std::unique_ptr<asio::io_context>> loops = make_loops();
  std::size_t next_loop = 0;
  asio::io_context& io = *loops.front();
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  // Cancels the work of every request when the server stops.
  std::stop_source stopping;
  std::mutex connections_mutex;
  std::list<std::shared_ptr<ApiConnection>> connections;
  // Declared after the loop: joined before it is destroyed, since workers post to it.
  asio::thread_pool workers;
  ConnectionShared shared{context, routes, limits, workers, [this](const void* gone) { forget(gone); }};

  // Each loop's reactor (its epoll and wake-up descriptors) is made here, at start: made
  // lazily, for the first connection handed to the loop, it could meet a process out of
  // descriptors and throw from inside the accept handler.
  static std::vector<std::unique_ptr<asio::io_context>> make_loops() {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      made.push_back(std::make_unique<asio::io_context>(1));
      asio::steady_timer reactor_made_now(*made.back());
    }
    return made;
  }

  explicit Impl(ServerLimits chosen) : limits(chosen), workers(chosen.workers) {}
  ~Impl() {
    workers.stop();
    workers.join();
  }

  void forget(const void* gone) {
    std::lock_guard lock(connections_mutex);
    connections.remove_if([gone](const auto& connection) { return connection.get() == gone; });
  }

  // At the cap, the connection that has waited longest for a request gives way; when
  // every one is busy with a request, the new one is refused.
  bool admit(asio::ip::tcp::socket socket) {
    close_on_exec(socket.native_handle());
    std::lock_guard lock(connections_mutex);
    if (connections.size() >= limits.max_connections) {
      auto oldest = connections.end();
      for (auto it = connections.begin(); it != connections.end(); ++it)
        if ((*it)->displaceable() && (oldest == connections.end() || (*it)->waiting_since() < (*oldest)->waiting_since()))
          oldest = it;
      if (oldest == connections.end()) return false;
      (*oldest)->close_soon();
      connections.erase(oldest);
    }
    connections.push_back(std::make_shared<ApiConnection>(std::move(socket), shared));
    connections.back()->start();
    return true;
  }

  void accept() {
    asio::io_context& loop = *loops[next_loop++ % loops.size()];
    acceptor.async_accept(loop, [this](asio::error_code error, asio::ip::tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        // Out of descriptors, for example: try again shortly rather than spin.
        accept_pause.expires_after(std::chrono::milliseconds(100));
        accept_pause.async_wait([this](asio::error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      try {
        admit(std::move(socket));
      } catch (const std::exception& failure) {
        std::fprintf(stderr, "A connection was refused after an error: %s\n", failure.what());
      }
      accept();
    });
  }
};

namespace {

// A loop runs on after an exception that escaped a handler: it is logged, and that
// handler's work is lost, not the process.
void run_loop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "Server loop error: %s\n", failure.what());
    } catch (...) {
      std::fprintf(stderr, "Server loop error: unknown exception\n");
    }
  }
}

}  // namespace

ApiServer::ApiServer(ApiContext context, ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  impl_->context = std::move(context);
  impl_->context.stopping = impl_->stopping.get_token();
}

ApiServer::~ApiServer() = default;

Result<void> ApiServer::bind(std::uint16_t port) {
  asio::error_code error;
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto& acceptor = impl_->acceptor;
  if (int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); fd < 0)
    error.assign(errno, asio::error::get_system_category());
  else
    acceptor.assign(endpoint.protocol(), fd, error);
  // SO_REUSEADDR only: SO_REUSEPORT would let another listener of the same user share
  // the port and take requests.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    acceptor.close();
    return fail(os_error_text(error.value()));
  }
  impl_->context.port = acceptor.local_endpoint().port();
  return {};
}

std::uint16_t ApiServer::port() const { return impl_->context.port; }

Result<void> ApiServer::run() {
  if (!impl_->acceptor.is_open()) return fail("the server is not bound");
  impl_->accept();
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < impl_->loops.size(); ++i)
    others.emplace_back([loop = impl_->loops[i].get()] {
      auto busy = asio::make_work_guard(*loop);
      run_loop(*loop);
    });
  run_loop(impl_->io);
  for (auto& thread : others) thread.join();
  return {};
}

void ApiServer::stop() {
  // Children that workers wait for (the agent, the opener) are ended, so the workers
  // are free to be joined at once.
  impl_->stopping.request_stop();
  for (auto& loop : impl_->loops) loop->stop();
}

void start_server(std::uint16_t port, const std::optional<std::filesystem::path>& token_file, ApiContext context) {
  auto server_error = [](const std::string& message) {
    std::fprintf(stderr, "Server error: %s\n", message.c_str());
    exit_process(1);
  };
  auto token = load_auth_token(token_file);
  if (!token) server_error(token.error().message);
  std::printf("Starting BrindleMoors End Utility server on http://127.0.0.1:%u\n", port);
  std::fflush(stdout);

  // A client that goes away mid-reply must not end the process. Stop signals are caught
  // for the whole process (whichever thread takes one) and wake the stopping thread; the
  // server's own threads block them, so their calls are not interrupted.
  ::signal(SIGPIPE, SIG_IGN);
  if (auto caught = catch_ending_signals(); !caught) server_error(caught.error().message);
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stopping, s);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

  context.token = token->token;
  ApiServer server(std::move(context));
  if (auto bound = server.bind(port); !bound) server_error(bound.error().message);
  if (token->generated) {
    std::printf("Open http://127.0.0.1:%u/?token=%s\n", port, token->token.c_str());
    std::fflush(stdout);
  }

  std::atomic<bool> done = false;
  std::thread signals([&] {
    pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
    pollfd ending{ending_signal_descriptor(), POLLIN, 0};
    while (!done.load()) {
      // The loops' stop holds even when it comes before run(): they then return at once.
      if (::poll(&ending, 1, 200) > 0) {
        server.stop();
        return;
      }
    }
  });
  auto ran = server.run();
  done = true;
  signals.join();
  if (!ran) server_error(ran.error().message);
}

}  // namespace bm::utility

#include "utility/api/api_server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <httplib.h>

#include <fmt/format.h>

#include "common/ending_signals.h"
#include "common/process_exit.h"
#include "utility/api/api_routes.h"
#include "utility/api/body_reader.h"
#include "utility/api/connection_pool.h"
#include "utility/api/request_check.h"
#include "utility/api/request_path.h"
#include "utility/api/session_token.h"

namespace bm::utility {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// A body that was refused or never read may be followed by bytes of it: beyond this,
// the connection is closed rather than drained.
constexpr std::size_t kMaxDrainBytes = 4 * kJsonBodyLimit;

std::optional<std::string_view> header(const httplib::Request& request, const char* name) {
  auto it = request.headers.find(name);
  if (it == request.headers.end()) return std::nullopt;
  return it->second;
}

bool has_body(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) return true;
  auto length = header(request, "Content-Length");
  return length && *length != "0";
}

void write_reply(httplib::Response& response, ApiReply reply) {
  response.status = reply.status;
  if (!reply.content_type.empty()) response.set_content(std::move(reply.body), reply.content_type.c_str());
  response.set_header("X-Content-Type-Options", "nosniff");
  if (reply.content_type == "text/html")
    response.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
  for (auto& [name, value] : reply.headers) response.set_header(name.c_str(), value);
}

std::uint16_t port_of(const sockaddr_in& address) { return ntohs(address.sin_port); }

// Ends the connection once the reply is on its way.
void close_after(httplib::Response& response) { response.set_header("Connection", "close"); }

// The framework keeps a connection open after any reply unless the client asked to close
// it, and hands the handlers no socket. A reply sent without reading the request's whole
// body must end the connection, or the body's bytes would be read as the next request:
// once the reply is written, the connection's socket is found by its two ports among the
// process's open descriptors and its reading side shut, so the framework sees the end of
// the stream and closes it.
void shut_reading(const httplib::Request& request) {
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) return;
  while (dirent* entry = ::readdir(descriptors)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (entry->d_name[0] == '.' || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        local.sin_family != AF_INET || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
      continue;
    if (port_of(local) == request.local_port && port_of(peer) == request.remote_port) {
      ::shutdown(fd, SHUT_RD);
      break;
    }
  }
  ::closedir(descriptors);
}

}  // namespace

struct ApiServer::Impl {
  ApiContext context;
  ServerLimits limits;
  const std::vector<Route>& routes = api_routes();
  httplib::Server server;

  std::optional<ApiReply> check(const httplib::Request& request, const RequestTarget& target) const {
    CheckedRequest checked{header(request, "Host"), header(request, "Origin"), target.path, {}};
    auto range = request.headers.equal_range("Cookie");
    for (auto it = range.first; it != range.second; ++it) checked.cookie_headers.push_back(it->second);
    return check_request(checked, context.token);
  }

  const Route* body_route(const httplib::Request& request, const RequestTarget& target) const {
    const Route* route = find_route(routes, request.method, target.path);
    return route != nullptr && route->body ? route : nullptr;
  }

  // Everything but the routes that read a JSON body is answered here, before the
  // framework reads anything of the body.
  httplib::Server::HandlerResponse before_routing(const httplib::Request& request, httplib::Response& response) {
    RequestTarget target = normalise_request_target(request.target);
    if (auto refusal = check(request, target)) {
      write_reply(response, std::move(*refusal));
    } else if (request.method == "GET" || request.method == "POST" || request.method == "PUT") {
      if (body_route(request, target) != nullptr) return httplib::Server::HandlerResponse::Unhandled;
      write_reply(response, dispatch(routes, ApiRequest{request.method, target.path, target.query, {}}, context));
    } else {
      write_reply(response, ApiReply::empty(404));  // HEAD, OPTIONS and every other method
    }
    if (has_body(request)) close_after(response);
    return httplib::Server::HandlerResponse::Handled;
  }

  // Asked before the client sends a body it announced with "Expect: 100-continue".
  int before_continue(const httplib::Request& request, httplib::Response& response) {
    RequestTarget target = normalise_request_target(request.target);
    std::optional<ApiReply> refusal = check(request, target);
    if (!refusal && body_route(request, target) != nullptr)
      refusal = check_json_body_headers(header(request, "Content-Type"), header(request, "Content-Length"));
    if (!refusal) return 100;
    write_reply(response, std::move(*refusal));
    close_after(response);
    return response.status;
  }

  void with_body(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& read) {
    RequestTarget target = normalise_request_target(request.target);
    const Route* route = body_route(request, target);
    if (route == nullptr) {  // not reached: before_routing answers every other request
      write_reply(response, ApiReply::empty(404));
      close_after(response);
      return;
    }
    if (auto refusal = check_json_body_headers(header(request, "Content-Type"), header(request, "Content-Length"))) {
      std::size_t drained = 0;
      bool complete = read([&](const char*, std::size_t n) { return (drained += n) <= kMaxDrainBytes; });
      write_reply(response, std::move(*refusal));
      if (!complete) close_after(response);
      return;
    }
    auto encoding = header(request, "Content-Encoding");
    BodyCollector collector(encoding && *encoding == "zstd");
    bool complete = read([&](const char* data, std::size_t n) { return collector.feed(std::string_view(data, n)); });
    if (!complete) close_after(response);
    if (auto refusal = collector.finish()) return write_reply(response, std::move(*refusal));
    if (!complete) return write_reply(response, ApiReply::text(400, "Failed to read the request body"));
    auto record = read_json_record(collector.body(), *route->body);
    if (!record)
      return write_reply(response, ApiReply::text(400, fmt::format("Json deserialize error: {}", record.error().message)));
    write_reply(response, route->handler(ApiRequest{request.method, target.path, target.query, std::move(*record)},
                                         context));
  }

  void configure() {
    server.new_task_queue = [this] { return new ConnectionPool(limits.workers, limits.max_waiting); };
    // SO_REUSEADDR only: the framework's default also sets SO_REUSEPORT, which would let
    // another listener of the same user share the port and take requests.
    server.set_socket_options([](socket_t sock) {
      int on = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    // Headers and body leave in separate writes; without this each reply waits for the
    // client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_read_timeout(limits.read_timeout_seconds, 0);
    server.set_write_timeout(limits.write_timeout_seconds, 0);
    server.set_keep_alive_timeout(limits.keep_alive_seconds);
    server.set_keep_alive_max_count(limits.keep_alive_requests);
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
      if (response.get_header_value("Connection") == "close") shut_reading(request);
    });
    server.set_pre_routing_handler([this](const httplib::Request& q, httplib::Response& r) { return before_routing(q, r); });
    server.set_expect_100_continue_handler([this](const httplib::Request& q, httplib::Response& r) {
      return before_continue(q, r);
    });
    auto body_handler = [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& read) {
      with_body(q, r, read);
    };
    server.Post(".*", body_handler);
    server.Put(".*", body_handler);
  }
};

ApiServer::ApiServer(ApiContext context, ServerLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->context = std::move(context);
  impl_->limits = limits;
  impl_->configure();
}

ApiServer::~ApiServer() = default;

Result<void> ApiServer::bind(std::uint16_t port) {
  errno = 0;
  if (port == 0) {
    int chosen = impl_->server.bind_to_any_port("127.0.0.1");
    if (chosen <= 0) return fail(os_error_text(errno != 0 ? errno : EADDRNOTAVAIL));
    impl_->context.port = static_cast<std::uint16_t>(chosen);
    return {};
  }
  if (!impl_->server.bind_to_port("127.0.0.1", port)) return fail(os_error_text(errno != 0 ? errno : EADDRINUSE));
  impl_->context.port = port;
  return {};
}

std::uint16_t ApiServer::port() const { return impl_->context.port; }

Result<void> ApiServer::run() {
  if (!impl_->server.listen_after_bind()) return fail("the listener stopped unexpectedly");
  return {};
}

void ApiServer::stop() { impl_->server.stop(); }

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
    while (!done.load())
      if (::poll(&ending, 1, 200) > 0) break;
    // A signal may come before the listener runs, when stop() does nothing yet: it is
    // repeated until run() has returned.
    while (!done.load()) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto ran = server.run();
  done = true;
  signals.join();
  if (!ran) server_error(ran.error().message);
}

}  // namespace bm::utility

// Local API server under 50 concurrent keep-alive clients: requests per second and
// latency percentiles for the status passthrough (from a fake status socket) and for an
// embedded asset.
//   build/bench/api_server_bench [clients] [seconds]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "utility/api/api_server.h"
#include "utility/support/raw_http.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every connection with a status document of the agent's size, as the agent does.
class StatusSocket {
 public:
  // Binds and listens before any thread starts, so a client can connect as soon as the constructor
  // returns. The document is complete by then too, and the threads only read it, so they share it
  // without a lock.
  explicit StatusSocket(const std::string& path) {
    document_ = R"({"registration":{"registered":true,"end_uuid":"0b8f6c1e-3d9a-4f6e-9a51-2c7d8e9f0a1b",)"
                R"("auth_manager_endpoint":"https://am.example:443"},"edge":{"connected":true,)"
                R"("endpoint":"https://edge.example:4433"},"sessions":{"count":3,"total_bytes_sent":123456,)"
                R"("total_bytes_received":654321},"reachable_ends":[]})";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 256);
    // Four threads block in accept on one listening socket, so up to four queries are answered at
    // once and further connections wait in the backlog.
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([this] {
        // The close after the write tells the reader that the document is complete, as no length
        // is sent. A failed accept ends the loop.
        for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
          (void)!::write(client, document_.data(), document_.size());
          ::close(client);
        }
      });
  }
  // The shutdown wakes threads blocked in accept; without it the joins could wait forever.
  ~StatusSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    for (auto& t : threads_) t.join();
  }

 private:
  int fd_;
  std::string document_;
  std::vector<std::thread> threads_;
};

struct Figures {
  double requests_per_second = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  // Counts clients that gave up, not failed requests: a client stops at its first failure.
  long failures = 0;
};

// Each client sends its next request only after the last reply, so the rate follows from latency:
// 50 clients at 1 ms each give about 50,000 requests/s.
Figures run(std::uint16_t port, const std::string& request, int clients, double seconds) {
  // One list per client, sized up front, lets the threads append without a lock.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<long> failures = 0;
  std::atomic<bool> go = false;
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 200);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      // Connects before the start signal, which keeps the first connection's cost out of the
      // latencies.
      auto connection = std::make_unique<bm::test::RawHttpConnection>(port);
      while (!go.load()) std::this_thread::yield();
      // Counted from this client's own start; the shared deadline, 200 ms longer, cuts off one
      // that starts very late.
      auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
      while (Clock::now() < end && Clock::now() < deadline) {
        auto start = Clock::now();
        if (!connection->send(request)) {
          ++failures;
          return;
        }
        auto reply = connection->read_reply();
        if (!reply || reply->status != 200) {
          ++failures;
          return;
        }
        // The server ends a keep-alive connection after its request limit, as browsers expect.
        if (reply->header("connection") == "close") connection = std::make_unique<bm::test::RawHttpConnection>(port);
        // The sample is taken after any reconnect, so that cost counts towards the request that
        // caused it.
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  go = true;
  auto started = Clock::now();
  for (auto& t : threads) t.join();
  // Runs until the last client is done, so requests that finish past the end time are covered.
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures;
  // Without samples there is nothing to index; only the failure count is set.
  if (all.empty()) return f;
  f.requests_per_second = static_cast<double>(all.size()) / elapsed;
  f.p50_ms = all[all.size() / 2];
  // With 250 sorted samples, p50 is index 125 and p99 is index 247.
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.max_ms = all.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 50;
  double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  bm::test::TempDir dir;
  // Declared after dir, so its threads are joined before the directory object is destroyed.
  StatusSocket status((dir / "status.sock").string());

  bm::utility::ApiContext context;
  context.token = std::string(64, 'b');
  context.home_directory = dir / "home";
  context.status_socket_path = (dir / "status.sock").string();
  bm::utility::ApiServer server(context);
  if (!server.bind(0)) {
    std::fprintf(stderr, "cannot bind\n");
    return 1;
  }
  // Serves on its own thread while main drives the load; the wait below keeps the first clients
  // from connecting too early.
  std::thread serving([&] { (void)server.run(); });
  bm::test::wait_for_port(server.port());

  // No Connection header is sent, since HTTP/1.1 keeps connections open by default. The cookie
  // carries the same token as the context.
  auto request = [&](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
           "\r\nCookie: brindlemoors_end_utility_token=" + context.token + "\r\n\r\n";
  };
  std::printf("local API server, %d concurrent keep-alive clients, %.0f s per case\n", clients, seconds);
  std::printf("%-28s %12s %10s %10s %10s %9s\n", "case", "requests/s", "p50 ms", "p99 ms", "max ms", "failures");
  for (auto [name, path] : {std::pair<const char*, const char*>{"GET /api/status (socket)", "/api/status"},
                            {"GET /index.html (asset)", "/index.html"}}) {
    Figures f = run(server.port(), request(path), clients, seconds);
    std::printf("%-28s %12.0f %10.3f %10.3f %10.3f %9ld\n", name, f.requests_per_second, f.p50_ms, f.p99_ms, f.max_ms,
                f.failures);
  }
  // Must precede the join, which waits for run to return.
  server.stop();
  serving.join();
  return 0;
}

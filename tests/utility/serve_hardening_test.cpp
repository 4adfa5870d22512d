// A real serve process met by what a careless script or a hostile local program does:
// stop signals at any moment, odd token files, a configuration file built to cost memory.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent/support/private_tmp.h"
#include "support/private_namespaces.h"
#include "support/require_root.h"
#include "utility/support/raw_http.h"
#include "utility/support/raw_http2.h"
#include "utility/support/serve_process.h"

namespace bm::test {
namespace {

// The stop signals the process catches, from /proc (SigCgt).
unsigned long long caught_signals(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

unsigned long long mask_of(int signal) { return 1ULL << (signal - 1); }

// The browser engine's libraries start a thread before main that blocks no signal; a
// stop signal it took ended the process with the signal's default action.
TEST(ServeStop, a_signal_as_soon_as_it_listens_stops_it_cleanly) {
  for (int round = 0; round < 3; ++round) {
    for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
      ServeProcess server;
      ASSERT_TRUE(server.ready()) << server.output();
      ::kill(server.process().pid(), signal);
      EXPECT_EQ(server.process().wait_for_exit(20000), 0) << strsignal(signal) << ", round " << round;
    }
  }
}

TEST(ServeStop, a_signal_before_it_listens_stops_it_cleanly) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    ChildProcess serve({kUtilityProgram, "serve", "--port", std::to_string(free_tcp_port())},
                       (dir / "out").string());
    // From the moment the handler is in place; before that the process is still being loaded.
    bool caught = false;
    for (int tries = 0; tries < 2000 && !caught; ++tries) {
      caught = (caught_signals(serve.pid()) & mask_of(SIGTERM)) != 0;
      if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(caught) << "serve never caught SIGTERM";
    ::kill(serve.pid(), SIGTERM);
    EXPECT_EQ(serve.wait_for_exit(20000), 0) << "round " << round << ": " << TempDir::read(dir / "out");
  }
}

TEST(ServeTokenFile, only_a_small_regular_file_is_read) {
  TempDir dir;
  std::filesystem::path fifo = dir / "fifo.token";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::path link = dir / "link.token";
  std::filesystem::create_symlink("/dev/zero", link);
  std::filesystem::path big = dir.write("big.token", std::string(64, 'a') + std::string(8192, ' '));
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a device", "/dev/zero", "not a regular file"},
      {"a link to a device", link, "Too many levels of symbolic links (os error 40)"},
      {"a FIFO without a writer", fifo, "not a regular file"},
      {"a large file", big, "file is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    ChildProcess serve({kUtilityProgram, "serve", "--port", std::to_string(free_tcp_port()), "--token-file",
                        c.file.string()},
                       (dir / "out").string());
    EXPECT_EQ(serve.wait_for_exit(20000), 1) << c.name;
    EXPECT_EQ(TempDir::read(dir / "out"),
              fmt::format("Server error: Failed to read token file '{}': {}\n", c.file.string(), c.reason))
        << c.name;
  }
}

// Each GET of the configuration parsed it anew; 1 MiB of "[" cost each worker hundreds of
// megabytes, kept by its allocator arena after the request.
TEST(ServeConfig, a_deeply_nested_file_costs_no_memory) {
  BM_REQUIRE_ROOT();
  auto outcome = run_in_new_namespaces(CLONE_NEWNS, [] {
    // The configuration lives at a fixed path: a private /var/lib holds it.
    if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "size=64m") != 0) ::_exit(90);
    std::filesystem::create_directories("/var/lib/brindlemoors-end");
    std::ofstream("/var/lib/brindlemoors-end/brindlemoors-end.yaml") << std::string((1 << 20) - 1, '[');
    ServeProcess server;
    if (!server.ready()) return std::string("serve did not start: ") + server.output();
    std::string bodies;
    for (int round = 0; round < 3; ++round) {
      std::vector<std::thread> clients;
      std::vector<std::string> replies(8);
      for (auto& reply : replies)
        clients.emplace_back([&] { reply = http_exchange(server.port(), server.request("GET", "/api/config")).value_or(HttpReply{}).body; });
      for (auto& client : clients) client.join();
      for (const auto& reply : replies) bodies += reply + "\n";
    }
    std::ifstream status(fmt::format("/proc/{}/status", server.process().pid()));
    std::string peak;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) peak = line.substr(6);
    return std::to_string(std::stoll(peak)) + "\n" + bodies;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  auto newline = outcome->find('\n');
  ASSERT_NE(newline, std::string::npos) << *outcome;
  long long peak_kib = std::stoll(outcome->substr(0, newline));
  EXPECT_LT(peak_kib, 150 * 1024) << "peak resident memory in KiB";
  std::string expected;
  for (int i = 0; i < 24; ++i) expected += R"({"target_networks":["172.21.0.0/16"]})" "\n";
  EXPECT_EQ(outcome->substr(newline + 1), expected);
}

// A status socket whose listener never accepts and whose queue is full (a stopped agent,
// or anyone who bound the path while no agent runs) held each status request's worker
// for ever: after 64 of them the whole API stopped answering.
TEST(ServeStatus, a_listener_that_never_accepts_holds_no_worker) {
  BM_REQUIRE_ROOT();
  // The socket lives at a fixed path: a private /tmp holds it (the build tree stays
  // visible when it lies under /tmp itself).
  auto outcome = bm::agent::run_with_private_tmp([] {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/tmp/brindlemoors-end.sock", sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 0) != 0)
      ::_exit(90);
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
    }
    ServeProcess server;
    if (!server.ready()) return std::string("serve did not start: ") + server.output();
    std::vector<std::thread> clients;
    std::vector<std::string> statuses(70);
    for (auto& status : statuses)
      clients.emplace_back([&] {
        RawHttpConnection connection(server.port());
        if (!connection.send(server.request("GET", "/api/status"))) return;
        // Each waits out the status time limit, some behind others: far more than the default.
        if (auto reply = connection.read_reply(false, 120000)) status = std::to_string(reply->status) + " " + reply->body;
      });
    for (auto& client : clients) client.join();
    auto version = http_exchange(server.port(), server.request("GET", "/api/version"));
    std::string out;
    for (const auto& status : statuses) out += status + "\n";
    return out + std::to_string(version ? version->status : 0);
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  std::string expected;
  for (int i = 0; i < 70; ++i) expected += R"(200 {"error":"timed out connecting to the status socket"})" "\n";
  EXPECT_EQ(*outcome, expected + "200");
}

}  // namespace
}  // namespace bm::test

namespace bm::test {
namespace {

const std::string kStatusDocument = R"({"registration":{"registered":true}})";

// The agent's status socket at its fixed path (under a private /tmp): takes every
// connection and answers each `answer_after` after taking it, or never; a connection its
// client closes is closed too.
class FakeStatusSocket {
 public:
  explicit FakeStatusSocket(std::optional<std::chrono::milliseconds> answer_after) : answer_after_(answer_after) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/tmp/brindlemoors-end.sock", sizeof address.sun_path - 1);
    bool listening = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 512) == 0;
    if (listening) thread_ = std::thread([this] { serve(); });
  }
  ~FakeStatusSocket() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, taken] : clients_) ::close(fd);
    ::close(listener_);
    ::close(stop_);
  }

  // Waits until `count` connections have been taken in all, for at most `limit`.
  bool wait_taken(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return taken_changed_.wait_for(lock, limit, [&] { return taken_ >= count; });
  }

 private:
  using Clock = std::chrono::steady_clock;

  void serve() {
    for (;;) {
      std::vector<pollfd> polled = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
      int timeout = -1;
      for (const auto& [fd, taken] : clients_) {
        polled.push_back({fd, POLLIN, 0});
        if (answer_after_) {
          auto due = std::chrono::duration_cast<std::chrono::milliseconds>(taken + *answer_after_ - Clock::now());
          timeout = timeout < 0 ? std::max<int>(0, static_cast<int>(due.count()))
                                : std::min<int>(timeout, std::max<int>(0, static_cast<int>(due.count())));
        }
      }
      ::poll(polled.data(), polled.size(), timeout);
      if (polled[0].revents != 0) return;
      for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        clients_[fd] = Clock::now();
        std::lock_guard lock(mutex_);
        ++taken_;
        taken_changed_.notify_all();
      }
      for (std::size_t i = 2; i < polled.size(); ++i) {
        int fd = polled[i].fd;
        bool due = answer_after_ && clients_[fd] + *answer_after_ <= Clock::now();
        if (due) (void)!::write(fd, kStatusDocument.data(), kStatusDocument.size());
        if (due || polled[i].revents != 0) {
          ::close(fd);
          clients_.erase(fd);
        }
      }
    }
  }

  std::optional<std::chrono::milliseconds> answer_after_;
  int listener_ = -1;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::map<int, Clock::time_point> clients_;  // only the thread touches them
  std::mutex mutex_;
  std::condition_variable taken_changed_;
  std::size_t taken_ = 0;
  std::thread thread_;
};

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  auto entries = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error);
  return error ? 0 : static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// Each status request holds a descriptor while it waits on the agent. Under a descriptor
// limit a little above what the server holds at rest (64 on a small machine), HTTP/2
// status requests reset once under way must give theirs back at once: kept for the
// status time limit, they left none for the next requests or connections, and a reactor
// made lazily for a new connection ended the process.
TEST(ServeStatus, reset_status_requests_past_the_descriptor_limit_leave_it_answering) {
  BM_REQUIRE_ROOT();
  auto outcome = bm::agent::run_with_private_tmp([] {
    FakeStatusSocket agent(std::nullopt);
    ServeProcess server;
    if (!server.ready()) return std::string("serve did not start: ") + server.output();
    constexpr int kRounds = 12, kPerRound = 8;
    const rlim_t cap = std::max<rlim_t>(64, open_descriptors(server.process().pid()) + 3 * kPerRound);
    const rlimit limit{cap, cap};
    if (::prlimit(server.process().pid(), RLIMIT_NOFILE, &limit, nullptr) != 0) return std::string("prlimit failed");
    RawHttp2Connection client(server.port());
    if (!client.send(RawHttp2Connection::preface())) return std::string("no HTTP/2 connection");
    // Rounds of requests, each reset once the agent has taken them all.
    std::int32_t stream = 1;
    for (int round = 0; round < kRounds; ++round) {
      std::string requests, resets;
      for (int i = 0; i < kPerRound; ++i, stream += 2) {
        requests += RawHttp2Connection::get(stream, server.port(), "/api/status", server.token());
        resets += RawHttp2Connection::reset(stream);
      }
      if (!client.send(requests)) return fmt::format("round {}: the connection ended", round);
      if (!agent.wait_taken(static_cast<std::size_t>((round + 1) * kPerRound), std::chrono::seconds(10)))
        return fmt::format("round {}: not every status request reached the agent", round);
      if (!client.send(resets)) return fmt::format("round {}: the connection ended", round);
    }
    std::string out;
    for (int i = 0; i < 5; ++i) {
      RawHttpConnection other(server.port());
      auto reply = other.send(server.request("GET", "/api/version")) ? other.read_reply(false, 1000) : std::nullopt;
      out += reply ? std::to_string(reply->status) + "\n" : "no reply within a second\n";
    }
    return out + (server.process().wait_for_exit(0) == -1 ? "running" : "ended: " + server.output());
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, "200\n200\n200\n200\n200\nrunning");
}

// A client that sends its request, ends it and shuts its sending side is answered when
// the reply is ready, over either protocol.
TEST(ServeStatus, a_client_that_half_closes_gets_its_reply) {
  BM_REQUIRE_ROOT();
  auto outcome = bm::agent::run_with_private_tmp([] {
    FakeStatusSocket agent(std::chrono::seconds(2));
    ServeProcess server;
    if (!server.ready()) return std::string("serve did not start: ") + server.output();
    std::string out;
    RawHttpConnection http1(server.port());
    if (http1.send(server.request("GET", "/api/status")) && ::shutdown(http1.fd(), SHUT_WR) == 0)
      if (auto reply = http1.read_reply()) out += "HTTP/1.1 " + std::to_string(reply->status) + " " + reply->body + "\n";
    RawHttp2Connection http2(server.port());
    if (http2.send(RawHttp2Connection::preface() +
                   RawHttp2Connection::get(1, server.port(), "/api/status", server.token())) &&
        ::shutdown(http2.fd(), SHUT_WR) == 0)
      if (auto reply = http2.read_reply(1)) out += "HTTP/2 " + std::to_string(reply->status) + " " + reply->body + "\n";
    return out;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, "HTTP/1.1 200 " + kStatusDocument + "\nHTTP/2 200 " + kStatusDocument + "\n");
}

}  // namespace
}  // namespace bm::test

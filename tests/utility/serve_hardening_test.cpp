// A real serve process met by what a careless script or a hostile local program does:
// stop signals at any moment, odd token files, a configuration file built to cost memory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agent/support/private_tmp.h"
#include "support/private_namespaces.h"
#include "support/require_root.h"
#include "utility/support/raw_http.h"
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

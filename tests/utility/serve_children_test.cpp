// A real `serve` and the programs its handlers start (the user manual's opener, the
// agent's registration), replaced by stubs in a private mount namespace: what they
// inherit, when their end answers the request, and that a stop or a client that leaves
// ends them.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/private_namespaces.h"
#include "support/require_root.h"
#include "utility/support/raw_http2.h"
#include "utility/support/serve_process.h"
#include "utility/support/update_fixture.h"

namespace bm::test {
namespace {

using utility::test::eventually;

const std::string kProbe = std::string(BM_BINARY_DIR) + "/tests/support/descriptor_probe";
constexpr uid_t kWindowUser = 65534;
constexpr std::string_view kInitBody = R"({"auth_manager_endpoint":"https://am.example"})";

// Inside a private mount namespace: a copy of the utility with a user manual and a stub
// agent beside it, the given opener in place of the system's, a private /var/lib for the
// agent's home, and a window process of an ordinary user, whose manual it opens.
class ServeWorld {
 public:
  // `opener_script` may name this world's directory as {dir}; without one the opener is
  // the descriptor probe itself.
  explicit ServeWorld(const std::string& opener_script = "") {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);  // stubs run as the window's user
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(kUtilityProgram, bin / "brindlemoors-end-utility");
    dir_.write("bin/user_manual.html", "<html></html>");
    dir_.write("bin/brindlemoors-end", fmt::format("#!/bin/sh\necho $$ > {}\nexec sleep 600\n", agent_pid_file()));
    dir_.write("opener", fmt::format(fmt::runtime(opener_script), fmt::arg("dir", dir_.path().string())));
    for (const char* stub : {"bin/brindlemoors-end", "opener"}) ::chmod((dir_ / stub).c_str(), 0755);
    const std::string opener = opener_script.empty() ? kProbe : path("opener");
    ok_ = ::mount(opener.c_str(), "/usr/bin/xdg-open", nullptr, MS_BIND, nullptr) == 0 &&
          ::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0;
    window_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/setpriv", fmt::format("--reuid={}", kWindowUser),
                                 fmt::format("--regid={}", kWindowUser), "--clear-groups", "/bin/sleep", "600"},
        (dir_ / "window.out").string());
    // The window's owner is known once setpriv has changed users and started its program.
    ok_ = ok_ && eventually([&] {
            struct stat st {};
            return ::stat(fmt::format("/proc/{}", window_->pid()).c_str(), &st) == 0 && st.st_uid == kWindowUser;
          });
    serve_ = std::make_unique<ServeProcess>(std::vector<std::string>{"--parent-pid", std::to_string(window_->pid())},
                                            (bin / "brindlemoors-end-utility").string());
    ok_ = ok_ && serve_->ready();
  }

  bool ok() const { return ok_; }
  ServeProcess& serve() { return *serve_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string agent_pid_file() const { return path("agent.pid"); }
  // The agent stub's process number once it runs.
  pid_t running_agent() {
    pid_t pid = 0;
    eventually([&] {
      std::ifstream in(agent_pid_file());
      return static_cast<bool>(in >> pid);
    });
    return pid;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::unique_ptr<ChildProcess> window_;
  std::unique_ptr<ServeProcess> serve_;
};

bool process_gone(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(stat, text);
  // Ended, or ended and waiting for its parent to collect it.
  return !stat || text.find(") Z ") != std::string::npos;
}

// What descriptor `fd` of `pid` names, or that it is gone (closed since it was listed).
std::string descriptor_target(pid_t pid, int fd) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), error);
  return error ? std::string("(closed)") : target.string();
}

// The descriptors above 2 open in `pid` without close-on-exec.
std::set<int> inheritable_descriptors(pid_t pid) {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    int fd = std::stoi(entry.path().filename().string());
    std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", pid, fd));
    std::string name;
    unsigned long flags = 0;
    while (info >> name && name != "flags:") {
    }
    // A descriptor closed since the listing has no flags left to read: not one of them.
    if (info >> std::oct >> flags && fd > 2 && (flags & O_CLOEXEC) == 0) found.insert(fd);
  }
  return found;
}

std::string outcome(const Result<std::string>& ran) { return ran ? *ran : "failed: " + ran.error().message; }

TEST(ServeChildren, the_opener_inherits_only_standard_streams_and_serves_descriptors_close_on_exec) {
  BM_REQUIRE_ROOT();
  auto ran = run_in_new_namespaces(CLONE_NEWNS, [] {
    // What this test inherited itself, serve inherits from it: only what serve opens counts.
    const std::set<int> passed_on = inheritable_descriptors(::getpid());
    ServeWorld world;
    if (!world.ok()) return std::string("set-up failed: ") + world.serve().output();
    // A connection kept open meanwhile: its socket is one more descriptor of serve's.
    RawHttpConnection idle(world.serve().port());
    idle.send(world.serve().request("GET", "/api/version"));
    std::string report = fmt::format("version {}\n", idle.read_reply().value_or(HttpReply{}).status);
    HttpReply opened = http_exchange(world.serve().port(), world.serve().request("POST", "/api/manual")).value_or(HttpReply{});
    report += fmt::format("manual {} {}\n", opened.status, opened.body);
    // Every descriptor serve opened itself is close-on-exec.
    const pid_t serve = world.serve().process().pid();
    for (int fd : inheritable_descriptors(serve))
      if (!passed_on.contains(fd))
        report += fmt::format("inheritable {} {}\n", fd, descriptor_target(serve, fd));
    return report;
  });
  EXPECT_EQ(outcome(ran), "version 200\nmanual 500 "
                          R"({"success":false,"error":"The user manual could not be opened: the opener exited with code 3: 0 1 2"})"
                          "\n");
}

// xdg-open may run the browser in the foreground, and a browser keeps its output pipes.
TEST(ServeChildren, an_opener_that_exits_is_answered_at_once_whatever_it_left_running) {
  BM_REQUIRE_ROOT();
  auto ran = run_in_new_namespaces(CLONE_NEWNS, [] {
    ServeWorld world("#!/bin/sh\nexec " + kProbe + " linger {dir}/left.pid\n");
    if (!world.ok()) return std::string("set-up failed: ") + world.serve().output();
    auto started = std::chrono::steady_clock::now();
    HttpReply opened = http_exchange(world.serve().port(), world.serve().request("POST", "/api/manual")).value_or(HttpReply{});
    auto took = std::chrono::steady_clock::now() - started;
    std::ifstream left(world.path("left.pid"));
    if (pid_t pid = 0; left >> pid) ::kill(pid, SIGKILL);
    // The answer takes milliseconds (some more on a crowded machine); waiting for what
    // the opener left running would take the opener's 30 s limit.
    return fmt::format("{} {} within 10 s: {}", opened.status, opened.body, took < std::chrono::seconds(10));
  });
  EXPECT_EQ(outcome(ran), R"(200 {"success":true,"message":"User manual opened"} within 10 s: true)");
}

// The agent's registration waits for an Authorization Manager for up to two minutes; a
// stop signal must not wait with it.
TEST(ServeChildren, a_stop_signal_ends_serve_at_once_while_the_agent_hangs) {
  BM_REQUIRE_ROOT();
  auto ran = run_in_new_namespaces(CLONE_NEWNS, [] {
    ServeWorld world("#!/bin/sh\nexit 0\n");
    if (!world.ok()) return std::string("set-up failed: ") + world.serve().output();
    RawHttpConnection client(world.serve().port());
    client.send(world.serve().request("POST", "/api/init", "Content-Type: application/json\r\n", std::string(kInitBody)));
    pid_t agent = world.running_agent();
    if (agent == 0) return std::string("the agent did not start: ") + world.serve().output();
    ::kill(world.serve().process().pid(), SIGTERM);
    int status = world.serve().process().wait_for_exit(2000);
    return fmt::format("exit {}, agent gone: {}", status, eventually([&] { return process_gone(agent); }));
  });
  EXPECT_EQ(outcome(ran), "exit 0, agent gone: true");
}

// A client that leaves while its registration runs: the agent is ended, not left to run
// for its two minutes.
TEST(ServeChildren, a_client_that_leaves_ends_the_agent_it_started) {
  BM_REQUIRE_ROOT();
  struct Case {
    std::string name;
    bool http2;
  };
  for (const auto& c : std::vector<Case>{{"HTTP/1.1 connection reset", false}, {"HTTP/2 stream reset", true}}) {
    auto ran = run_in_new_namespaces(CLONE_NEWNS, [&] {
      ServeWorld world("#!/bin/sh\nexit 0\n");
      if (!world.ok()) return std::string("set-up failed: ") + world.serve().output();
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(world.serve().port());
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::string("no connection");
      std::string request = c.http2 ? RawHttp2Connection::preface() +
                                          RawHttp2Connection::post(1, world.serve().port(), "/api/init",
                                                                   world.serve().token(), kInitBody)
                                    : world.serve().request("POST", "/api/init", "Content-Type: application/json\r\n",
                                                            std::string(kInitBody));
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      pid_t agent = world.running_agent();
      if (agent == 0) return std::string("the agent did not start: ") + world.serve().output();
      if (c.http2) {
        std::string reset = RawHttp2Connection::reset(1);
        (void)::send(fd, reset.data(), reset.size(), MSG_NOSIGNAL);
      } else {
        linger abort{1, 0};  // closing sends a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(fd, -1));
      }
      bool gone = eventually([&] { return process_gone(agent); });
      if (fd >= 0) ::close(fd);
      return fmt::format("agent gone: {}", gone);
    });
    EXPECT_EQ(outcome(ran), "agent gone: true") << c.name;
  }
}

}  // namespace
}  // namespace bm::test

// The status socket end to end: the server in this process, read by a raw client and
// by the real `brindlemoors-end status`.

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/status_server.h"
#include "agent/support/captured_log.h"
#include "agent/support/private_tmp.h"
#include "common/process_runner.h"

namespace bm::agent {
namespace {

const std::string kMe = "11111111-1111-4111-8111-111111111111";
const std::string kOffice = "22222222-2222-4222-8222-222222222222";

// A status server on its own runtime thread for the life of the object.
class RunningStatusServer {
 public:
  explicit RunningStatusServer(const std::string& path, RegistrationSummary registration = {kMe, "https://am.example"})
      : state_(SharedState::create()),
        mapper_(ChannelMapper::with_base_address(*Ipv4Address::parse("172.21.0.0"))) {
    ChannelAuthorization a;
    a.channel_uuid = "c1";
    a.initiator_end_uuid = kMe;
    a.responder_end_uuid = kOffice;
    a.protocol = 6;
    a.responder_end_name = "office";
    mapper_.update_authorizations({a});
    StatusSources sources{std::move(registration), make_channel_sessions(io_.get_executor(), state_), state_,
                          mapper_};
    std::promise<bool> bound;
    auto bound_result = bound.get_future();
    asio::co_spawn(
        io_,
        [&bound, path, sources]() -> asio::awaitable<void> {
          auto listener = co_await bind_status_socket(path);
          bound.set_value(listener.has_value());
          if (listener) co_await serve_status(std::move(*listener), sources);
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    bound_ = bound_result.get();
  }
  ~RunningStatusServer() {
    io_.stop();
    thread_.join();
  }
  bool bound() const { return bound_; }

 private:
  asio::io_context io_;
  SharedState state_;
  ChannelMapper mapper_;
  std::thread thread_;
  bool bound_ = false;
};

// What the server above serves.
std::string served_document() {
  return R"({"registration":{"registered":true,"end_uuid":")" + kMe +
         R"(","auth_manager_endpoint":"https://am.example"},"edge":{"connected":false,"endpoint":null},)"
         R"("sessions":{"count":0,"total_bytes_sent":0,"total_bytes_received":0},)"
         R"("reachable_ends":[{"end_uuid":")" +
         kOffice + R"(","end_name":"office"}]})";
}

Result<std::string> read_status_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return fail(os_error_text(errno));
  }
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

std::string temp_socket_path() {
  return "/tmp/bm-status-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sock";
}

TEST(StatusSocket, serves_the_document_on_every_connection_in_place_of_a_leftover_file) {
  std::string path = temp_socket_path().substr(0, 100);
  std::ofstream(path) << "left by a crashed agent";
  {
    RunningStatusServer server(path);
    ASSERT_TRUE(server.bound());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, kStatusSocketMode);
    for (int i = 0; i < 3; ++i) {
      auto text = read_status_socket(path);
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, served_document()) << "connection " << i;
    }
  }
  std::filesystem::remove(path);
}

TEST(StatusSocket, a_path_that_cannot_be_bound_is_reported_and_gives_no_server) {
  CapturedLog log;
  std::string path = "/nonexistent-dir-for-status/brindlemoors-end.sock";
  RunningStatusServer server(path);
  EXPECT_FALSE(server.bound());
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Failed to bind status socket " + path +
                                ": No such file or directory (os error 2) — utility status will be unavailable"))
      << log.text();
}

// Runs `brindlemoors-end status` and reports its outcome as JSON text.
std::string run_agent_status() {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(20);
  auto result = run_process({BM_AGENT_BINARY, "status"}, options);
  nlohmann::json out;
  if (!result) {
    out["error"] = result.error().message;
  } else {
    out = {{"exit", result->exit_code}, {"stdout", result->standard_output}, {"stderr", result->standard_error}};
  }
  return out.dump();
}

TEST(StatusSocket, agent_status_prints_the_running_agents_document) {
  BM_REQUIRE_ROOT();
  auto outcome = run_with_private_tmp([] {
    RunningStatusServer server{std::string(shared::kStatusSocketPath)};
    return run_agent_status();
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto result = nlohmann::json::parse(*outcome);
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["exit"], 0) << result.dump();
  EXPECT_EQ(result["stderr"], "");
  // Pretty, two-space indent, keys sorted.
  std::string printed = result["stdout"];
  EXPECT_EQ(printed, nlohmann::json::parse(served_document()).dump(2) + "\n");
  EXPECT_TRUE(printed.starts_with("{\n  \"edge\": {\n    \"connected\": false,")) << printed;
}

// A listener that another local user bound at the fixed path while no agent listened.
TEST(StatusSocket, agent_status_refuses_a_listener_owned_by_another_user) {
  BM_REQUIRE_ROOT();
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  uid_t nobody_uid = nobody->pw_uid;
  gid_t nobody_gid = nobody->pw_gid;
  auto outcome = run_with_private_tmp([&] {
    int ready[2];
    if (::pipe(ready) != 0) return std::string("{\"error\":\"pipe\"}");
    pid_t impostor = ::fork();
    if (impostor == 0) {
      if (::setgid(nobody_gid) != 0 || ::setuid(nobody_uid) != 0) ::_exit(1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, shared::kStatusSocketPath.data(), sizeof address.sun_path - 1);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::_exit(2);
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      for (;;) {
        int client = ::accept(fd, nullptr, nullptr);
        const char fake[] = R"({"registration":{"registered":true}})";
        if (client >= 0 && ::write(client, fake, sizeof fake - 1) >= 0) ::close(client);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    std::string outcome_text = ::read(ready[0], &byte, 1) == 1 ? run_agent_status()
                                                                : std::string("{\"error\":\"impostor did not listen\"}");
    ::kill(impostor, SIGKILL);
    ::waitpid(impostor, nullptr, 0);
    return outcome_text;
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto result = nlohmann::json::parse(*outcome);
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["exit"], 1);
  EXPECT_EQ(result["stdout"], "");  // nothing of the impostor's reply is shown
  EXPECT_EQ(result["stderr"], fmt::format("Error: refusing /tmp/brindlemoors-end.sock: the process listening there "
                                          "runs as user id {}, which is neither root nor this user (user id 0)\n",
                                          nobody_uid));
}

}  // namespace
}  // namespace bm::agent

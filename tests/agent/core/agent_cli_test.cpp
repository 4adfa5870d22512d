// The agent program's command line, run as a real process. The status tests serve the
// agent's fixed socket path in a /tmp of their own: any program of this machine (a
// utility polling for status, a daemon's health check) may connect to the real one.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/core/status_command.h"
#include "agent/support/private_tmp.h"
#include "common/process_runner.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;

ProcessOutput run_agent_program(std::vector<std::string> args, std::chrono::milliseconds timeout = 10s) {
  args.insert(args.begin(), BM_AGENT_BINARY);
  auto out = run_process(args, ProcessOptions{.working_directory = "/tmp", .timeout = timeout});
  EXPECT_TRUE(out) << out.error().message;
  return out.value_or(ProcessOutput{});
}

// Serves one connection on the fixed status path: writes the reply and closes.
class OneShotStatusServer {
 public:
  explicit OneShotStatusServer(std::string reply) {
    std::string path(shared::kStatusSocketPath);
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      // The client may stop reading early (a depth or size cap); that must not kill the test.
      (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~OneShotStatusServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(std::string(shared::kStatusSocketPath).c_str());
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(AgentCommandLine, version_ignores_further_arguments) {
  for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"version", "--extra", "x"}}) {
    auto out = run_agent_program(args);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.standard_output, "brindlemoors-end version 1.2.2\n");
  }
}

TEST(AgentCommandLine, mode_names_are_compared_byte_for_byte) {
  // "Version" is not "version": it starts run mode, which keeps running.
  auto out = run_process({BM_AGENT_BINARY, "Version"},
                         ProcessOptions{.working_directory = "/tmp", .timeout = 1500ms});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("did not finish"), std::string::npos);
}

TEST(AgentCommandLine, help_prints_a_usage_and_exits) {
  for (std::string option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    auto out = run_agent_program({option, "--extra"});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_TRUE(out.standard_output.starts_with("Usage: brindlemoors-end [version | status | init OPTIONS]\n"))
        << out.standard_output;
    EXPECT_NE(out.standard_output.find("--auth-manager-endpoint"), std::string::npos);
    EXPECT_EQ(out.standard_error, "");
  }
}

// Runs the status command against `reply` (none: no listener) in a private /tmp and
// gives back what the program printed, as a JSON text {exit, stdout, stderr}.
nlohmann::json status_against(std::optional<std::string> reply) {
  auto outcome = run_with_private_tmp([&] {
    std::optional<OneShotStatusServer> server;
    if (reply) server.emplace(*reply);
    else ::unlink(std::string(shared::kStatusSocketPath).c_str());
    auto out = run_process({BM_AGENT_BINARY, "status"}, ProcessOptions{.working_directory = "/tmp", .timeout = 10s});
    if (!out) return nlohmann::json{{"error", out.error().message}}.dump();
    return nlohmann::json{{"exit", out->exit_code}, {"stdout", out->standard_output}, {"stderr", out->standard_error}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
  if (!outcome) return {{"error", outcome.error().message}};
  return nlohmann::json::parse(*outcome);
}

TEST(AgentStatus, without_an_agent_reports_and_exits_1) {
  BM_REQUIRE_ROOT();
  auto out = status_against(std::nullopt);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["exit"], 1);
  EXPECT_EQ(out["stdout"], "");
  EXPECT_TRUE(out["stderr"].get<std::string>().starts_with(
      "Failed to connect to running process (/tmp/brindlemoors-end.sock): No such file or directory (os error 2)\n"
      "Is the brindlemoors-end daemon running?\n"
      "Error: "))
      << out["stderr"];
}

TEST(AgentStatus, prints_the_document_pretty_with_sorted_keys) {
  BM_REQUIRE_ROOT();
  auto out = status_against(
      R"({"registration":{"registered":true,"end_uuid":"e","auth_manager_endpoint":"https://am"},)"
      R"("edge":{"connected":false,"endpoint":null},"sessions":{"count":0,"total_bytes_sent":0,"total_bytes_received":0},)"
      R"("reachable_ends":[]})");
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["exit"], 0) << out["stderr"];
  EXPECT_EQ(out["stdout"], R"({
  "edge": {
    "connected": false,
    "endpoint": null
  },
  "reachable_ends": [],
  "registration": {
    "auth_manager_endpoint": "https://am",
    "end_uuid": "e",
    "registered": true
  },
  "sessions": {
    "count": 0,
    "total_bytes_received": 0,
    "total_bytes_sent": 0
  }
}
)");
}

TEST(AgentStatus, a_reply_that_is_not_a_document_is_a_failure) {
  BM_REQUIRE_ROOT();
  struct Case {
    std::string name;
    std::string reply;
    std::string stderr_prefix;
  };
  const std::vector<Case> cases = {
      {"closed without data", "", "Failed to parse status response: "},
      {"not json", "hello", "Failed to parse status response: "},
      {"not utf-8", "{\"a\":\"\xff\"}", "Error: "},
      {"nested too deep to print", std::string(100000, '[') + std::string(100000, ']'),
       "Failed to parse status response: JSON nested deeper than"},
      {"number out of range", "{\"n\":1e999}", "Failed to parse status response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = status_against(c.reply);
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["exit"], 1);
    EXPECT_EQ(out["stdout"], "");
    EXPECT_TRUE(out["stderr"].get<std::string>().starts_with(c.stderr_prefix)) << out["stderr"];
  }
}

}  // namespace
}  // namespace bm::agent

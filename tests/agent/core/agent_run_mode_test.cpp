// The agent program in run mode, as a real process with its own private /tmp.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/support/private_tmp.h"
#include "common/process_runner.h"
#include "support/temp_dir.h"

// Declared at global scope because inside the namespaces it would name a different variable from
// the C library's.
extern char** environ;

namespace bm::agent {
namespace {

using namespace std::chrono_literals;

// Starts the agent in a home holding a registration, polls it with the status command until one
// succeeds, then checks the printed JSON against that registration. The callback hands its result
// back as text, and the checks on it run outside.
TEST(AgentRunMode, a_registered_agent_serves_its_status_document) {
  BM_REQUIRE_ROOT();
  // The agent runs with a private /tmp, so its home lives elsewhere.
  test::TempDir home(BM_BINARY_DIR);
  home.write("registration.json", R"({
  "end_uuid": "11111111-2222-3333-4444-555555555555",
  "end_name": "demo",
  "auth_manager_endpoint": "https://127.0.0.1:9",
  "end_cert_pem": null,
  "end_key_encrypted": null,
  "ca_cert_pem": null,
  "accepted_server_cert_pem": null
})");
  auto served = run_with_private_tmp([&home]() -> std::string {
    pid_t agent = -1;
    std::string binary = BM_AGENT_BINARY;
    // With no mode argument the program enters run mode. The null entry ends the argument list.
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The directory changes in the child alone, so the agent starts where registration.json lies
    // while the test keeps its own directory.
    posix_spawn_file_actions_addchdir_np(&actions, home.path().c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&agent, argv[0], &actions, nullptr, argv, environ) != 0) return "spawn failed";
    posix_spawn_file_actions_destroy(&actions);
    std::string document = "no document";
    // The agent needs time before it answers, so failed status calls are retried: 100 attempts
    // with 100 ms pauses give about 10 seconds, plus the time the commands take.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto out = run_process({BM_AGENT_BINARY, "status"});
      if (out && out->exit_code == 0) {
        document = out->standard_output;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    return document;
  });
  ASSERT_TRUE(served) << served.error().message;
  // With exceptions off, a text such as "no document" or "spawn failed" yields a discarded value,
  // and the assertion below prints it.
  auto document = nlohmann::json::parse(*served, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << *served;
  EXPECT_EQ(document["registration"]["registered"], true);
  EXPECT_EQ(document["registration"]["end_uuid"], "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(document["registration"]["auth_manager_endpoint"], "https://127.0.0.1:9");
  EXPECT_EQ(document["edge"]["connected"], false);
  EXPECT_EQ(document["sessions"]["count"], 0);
}

}  // namespace
}  // namespace bm::agent

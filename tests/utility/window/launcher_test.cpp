#include "utility/window/launcher.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utility/api/handshake_proof.h"
#include "utility/window/instance_lock.h"
#include "utility/window/support/scripted_server.h"

namespace bm::utility::gui {
namespace {

using bm::test::TempDir;
using test::http_reply;
using test::ScriptedServer;
namespace fs = std::filesystem;

// What answers on the port once the "administrator" ran the start script.
enum class Server { none, real, wrong_proof, empty_proof };

// Values taken back out of the script's text, so the tests compare what the script would really
// pass on.
struct ScriptLine {
  std::uint16_t port;
  pid_t parent_pid;
  fs::path token_file;
};

ScriptLine read_script(const fs::path& script) {
  const std::string text = TempDir::read(script);
  // The match starts at the shebang and ends with the blank after the token file's closing quote,
  // so a changed option order throws here instead of giving wrong values. Neither path may contain
  // a single quote, because [^'] stops at one.
  static const std::regex line(R"(^#!/bin/sh\n'[^']+' serve --port (\d+) --parent-pid (\d+) --token-file '([^']+)' )");
  std::smatch m;
  if (!std::regex_search(text, m, line)) throw std::runtime_error("unexpected start script: " + text);
  return {static_cast<std::uint16_t>(std::stoi(m[1])), std::stoi(m[2]), m[3].str()};
}

// The launcher with stand-ins for the local API and the administrator start, all in a
// private directory.
struct Rig {
  TempDir dir;
  LaunchSettings settings;
  LaunchServices services;
  Server server = Server::real;
  std::unique_ptr<ScriptedServer> listener;
  std::optional<ScriptLine> script;
  fs::path token_file;
  std::optional<WindowSettings> window;
  // Starts as true so that a run that never reaches the window cannot pass the check that the file
  // was gone by then.
  bool token_file_present_at_window = true;
  int tokens_made = 0;

  // The lambdas capture this, so a Rig has to stay where it was built for as long as its services
  // are used.
  Rig() {
    settings.lock_directory = dir / "locks";
    settings.script_parent = dir / "scripts";
    fs::create_directory(settings.script_parent);
    // Short pauses keep the cases that use up their attempts quick.
    settings.port_wait = {3, std::chrono::milliseconds(10)};
    settings.identity_retry = {3, std::chrono::milliseconds(10)};
    // Successive tokens differ: the first is 64 times 'a', the second 64 times 'b', the third 'a'
    // again. Both letters are hex digits, as the nonce pattern below requires.
    services.make_token = [this] { return std::string(64, "ab"[tokens_made++ % 2]); };
    services.write_token_file = [this](const std::string& token) -> Result<fs::path> {
      token_file = dir.write("session.token", token);
      return token_file;
    };
    services.handshake_proof = handshake_proof;
    services.own_executable = []() -> Result<fs::path> { return fs::path("/opt/utility"); };
    services.start_as_administrator = [this](const fs::path& path) -> Result<void> {
      // Set before the listener exists, because the reply function reads the port from it.
      script = read_script(path);
      // The start itself succeeds here, so the launcher goes on to wait for a port that nobody
      // opens.
      if (server == Server::none) return {};
      // Read now and copied into the reply function, since the file is gone by the time the window
      // opens.
      const std::string token = TempDir::read(script->token_file);
      listener = std::make_unique<ScriptedServer>(
          [this, token](const std::string& request) {
            static const std::regex nonce(R"(nonce=([0-9a-f]+) )");
            std::smatch m;
            std::regex_search(request, m, nonce);
            const std::string proof = handshake_proof(token, m[1].str(), script->port);
            if (server == Server::wrong_proof) {
              // Its last digit changed, so that it never happens to be the right one.
              return http_reply("200 OK", proof.substr(0, 63) + (proof.back() == '0' ? "1" : "0"));
            }
            // A complete reply with an empty body; returning an empty string instead would make
            // ScriptedServer close without answering.
            if (server == Server::empty_proof) return http_reply("200 OK", "");
            return http_reply("200 OK", proof);
          },
          script->port);
      return {};
    };
    services.run_window = [this](const WindowSettings& shown) -> Result<void> {
      window = shown;
      // Checked at the moment the window would open; a check after run() could not tell an earlier
      // removal from one on exit.
      token_file_present_at_window = fs::exists(token_file);
      return {};
    };
  }

  int run(std::string& messages) {
    std::ostringstream err;
    const int code = run_launcher(settings, services, err);
    messages = err.str();
    return code;
  }
  // Without a listener nothing could be counted, so cases that never start the server report 0.
  int requests() const { return listener ? listener->requests() : 0; }
};

TEST(Launcher, opens_the_window_on_the_verified_server_with_the_token) {
  Rig rig;
  std::string messages;
  ASSERT_EQ(rig.run(messages), 0) << messages;
  EXPECT_EQ(messages, "");
  ASSERT_TRUE(rig.script.has_value() && rig.window.has_value());
  // The launcher runs inside the test process, so the parent the server is told to watch is this
  // process.
  EXPECT_EQ(rig.script->parent_pid, ::getpid());
  EXPECT_EQ(rig.script->token_file, rig.token_file);
  // The first token made, 64 times 'a', is the one that reaches the window.
  EXPECT_EQ(rig.window->url, "http://127.0.0.1:" + std::to_string(rig.script->port) + "/?token=" + std::string(64, 'a'));
  EXPECT_EQ(rig.window->title, "BrindleMoors End Utility");
  EXPECT_EQ(rig.window->width, 510);
  EXPECT_EQ(rig.window->height, 760);
  EXPECT_FALSE(rig.token_file_present_at_window);
  EXPECT_EQ(rig.requests(), 1);
  EXPECT_TRUE(fs::is_empty(rig.settings.script_parent));
}

TEST(Launcher, failures_before_the_window_end_with_their_message_and_leave_nothing_behind) {
  struct Case {
    std::string name;
    Server server;
    std::function<void(LaunchServices&)> change;
    int exit_code;
    std::string message;  // "{port}" stands for the chosen port
    // Handshake requests, not attempts allowed: an impostor gets 1 although identity_retry permits
    // 3, because a wrong proof is final.
    int requests;
  };
  const std::vector<Case> cases = {
      {"impostor with a wrong proof", Server::wrong_proof, nullptr, 1,
       "The process listening on port {port} is not the BrindleMoors End Utility server\n", 1},
      {"impostor with an empty proof", Server::empty_proof, nullptr, 1,
       "The process listening on port {port} is not the BrindleMoors End Utility server\n", 1},
      {"server never listens", Server::none, nullptr, 1, "Server did not start on port {port} within timeout\n", 0},
      {"prompt cancelled", Server::real,
       [](LaunchServices& s) {
         s.start_as_administrator = [](const fs::path&) -> Result<void> { return fail("User canceled."); };
       },
       1, "User canceled.\nFailed to start server (user may have cancelled authentication)\n", 0},
      {"no executable path", Server::real,
       [](LaunchServices& s) { s.own_executable = []() -> Result<fs::path> { return fail("gone"); }; }, 1,
       "Failed to get executable path: gone\n", 0},
      {"window cannot be shown", Server::real,
       [](LaunchServices& s) { s.run_window = [](const WindowSettings&) -> Result<void> { return fail("no display"); }; },
       1, "BrindleMoors End Utility cannot run: no display\n", 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.server = c.server;
    if (c.change) c.change(rig.services);
    std::string messages;
    EXPECT_EQ(rig.run(messages), c.exit_code) << c.name;
    std::string want = c.message;
    // The port is known only from the script. Cases that end without one have no placeholder in
    // their message.
    if (rig.script) want = std::regex_replace(want, std::regex("\\{port\\}"), std::to_string(rig.script->port));
    EXPECT_EQ(messages, want) << c.name;
    EXPECT_EQ(rig.requests(), c.requests) << c.name;
    // Shows that the token file was written in this case, so its absence in the next check means
    // it was removed.
    EXPECT_FALSE(rig.token_file.empty()) << c.name;
    EXPECT_FALSE(fs::exists(rig.token_file)) << c.name;
    EXPECT_TRUE(fs::is_empty(rig.settings.script_parent)) << c.name;
  }
}

TEST(Launcher, token_file_failure_is_reported) {
  Rig rig;
  rig.services.write_token_file = [](const std::string&) -> Result<fs::path> { return fail("Permission denied"); };
  std::string messages;
  EXPECT_EQ(rig.run(messages), 1);
  EXPECT_EQ(messages, "Failed to write session token file: Permission denied\n");
  // The launcher gives up before it asks for the administrator start.
  EXPECT_FALSE(rig.script.has_value());
}

TEST(Launcher, second_instance_ends_at_once_with_code_zero) {
  Rig rig;
  // Kept in a local variable so that the lock is still held while run() tries to take it.
  auto held = InstanceLock::acquire(rig.settings.lock_directory);
  ASSERT_TRUE(held && *held);
  std::string messages;
  EXPECT_EQ(rig.run(messages), 0);
  EXPECT_EQ(messages, "Another instance of BrindleMoors End Utility is already running.\n");
  // The lock is tried before any token is made, so a second instance leaves the first one's files
  // alone.
  EXPECT_EQ(rig.tokens_made, 0);
  EXPECT_FALSE(rig.script.has_value());
}

}  // namespace
}  // namespace bm::utility::gui

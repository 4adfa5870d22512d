#pragma once
// What the route handlers need from the world, fixed when the server starts: the
// session token and the places the routes read, write and run. `serve` fills it with
// the product's paths; tests point it at their own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/command_runner.h"
#include "platform/display_session.h"
#include "platform/service_manager.h"

namespace bm::utility {

class Updater;

struct ApiContext {
  std::string token;
  std::uint16_t port = 0;  // the port the server listens on
  std::filesystem::path home_directory;
  std::string status_socket_path;
  std::chrono::milliseconds status_time_limit{std::chrono::seconds(5)};
  // The agent, by absolute path beside the utility; empty when it is not there.
  std::filesystem::path agent_program;
  // The agent's `init` makes up to three Authorization Manager exchanges of at most
  // 30 s each; beyond that margin it is ended.
  std::chrono::milliseconds agent_time_limit{std::chrono::seconds(120)};
  platform::ServiceManager* service_manager = nullptr;
  Updater* updater = nullptr;
  // The window process that started this server; its owner opens the user manual.
  std::optional<std::uint32_t> parent_pid;
  // That user's desktop session as the launcher gave it; checked before the opener runs.
  platform::DisplaySession session;
  // Runs the manual's opener; the system's when none is set.
  platform::CommandRunner* command_runner = nullptr;
  // Stopped when the server stops: every request's work is cancelled with it.
  std::stop_token stopping;

  std::filesystem::path config_path() const;
  std::filesystem::path registration_path() const;
  std::filesystem::path eula_marker_path() const;
};

}  // namespace bm::utility

#pragma once
// The window launcher: the utility started without a subcommand. It starts its own
// executable as the local server with administrator rights, proves that the process on
// the server's port holds the session token, and only then opens the window on it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/display_session.h"
#include "utility/window/local_port.h"
#include "utility/window/server_identity.h"
#include "utility/window/window_shell.h"

namespace bm::utility::gui {

struct LaunchSettings {
  std::filesystem::path lock_directory;
  std::filesystem::path script_parent;  // where the start script's private directory is made
  Attempts port_wait = kPortWait;
  Attempts identity_retry = kIdentityRetry;
  // Handed to the server, which opens the manual in this session.
  platform::DisplaySession session;
};

// What the launcher takes from the local API and from the system; tests replace them.
struct LaunchServices {
  std::function<std::string()> make_token;  // also makes the handshake nonce
  std::function<Result<std::filesystem::path>(const std::string& token)> write_token_file;
  std::function<std::string(std::string_view token, std::string_view nonce, std::uint16_t port)> handshake_proof;
  std::function<Result<std::filesystem::path>()> own_executable;
  std::function<Result<void>(const std::filesystem::path& script)> start_as_administrator;
  std::function<Result<void>(const WindowSettings&)> run_window;
};

// Runs the launcher to its end and returns the process exit code; messages go to `err`.
int run_launcher(const LaunchSettings& settings, const LaunchServices& services, std::ostream& err);

}  // namespace bm::utility::gui

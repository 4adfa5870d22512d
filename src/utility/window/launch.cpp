/*
 * Fills the launcher's settings and services with the real implementations and leaves the whole
 * sequence to run_launcher. Nothing is started while the two structures are being filled.
 */
#include "utility/window/launch.h"

#include <filesystem>
#include <iostream>

#include "platform/display_session.h"
#include "platform/elevation.h"
#include "platform/executable_path.h"
#include "utility/api/handshake_proof.h"
#include "utility/api/session_token.h"
#include "utility/window/instance_lock.h"
#include "utility/window/launcher.h"

namespace bm::utility::gui {

int launch() {
  LaunchSettings settings;
  settings.lock_directory = default_lock_directory();
  settings.script_parent = std::filesystem::temp_directory_path();
  // Read here, in the user's own process, because the server is started through an administrator
  // command and receives these values as options.
  settings.session = platform::session_from_environment();
  LaunchServices services;
  services.make_token = generate_session_token;
  services.write_token_file = [](const std::string& token) { return write_token_file(token); };
  services.handshake_proof = handshake_proof;
  services.own_executable = platform::own_executable_path;
  // Binds the command runner, so the launcher passes a script path and sees only success or an
  // error.
  services.start_as_administrator = [](const std::filesystem::path& script) {
    return platform::run_script_as_administrator(platform::system_command_runner(), script);
  };
  services.run_window = run_window;
  return run_launcher(settings, services, std::cerr);
}

}  // namespace bm::utility::gui

/*
 * Runs the start as one fixed sequence: port, lock, token file, server start, port wait, identity
 * check, window. A failed step writes its message and ends the run with 1, except that a lock not
 * obtained gives 0. One token ties the steps together: the server gets it by file, the expected
 * proof is computed from it, and the window's URL carries it. The lock is a local of run_launcher,
 * so it is held until the window has closed.
 */
#include "utility/window/launcher.h"

#include <unistd.h>

#include <fmt/format.h>
#include <optional>
#include <system_error>

#include "utility/window/instance_lock.h"
#include "utility/window/start_script.h"

namespace bm::utility::gui {
namespace {

constexpr std::string_view kStartFailed = "Failed to start server (user may have cancelled authentication)\n";

// The token file is only for the server's start: it goes when the wait for the port
// ends, and on every way out before that.
class TokenFile {
 public:
  explicit TokenFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TokenFile() { remove(); }
  // A copy would delete the same file a second time, possibly while the other owner still needs
  // it.
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void remove() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
    // An empty path marks the file as dealt with, so the destructor does nothing after the
    // explicit removal in run_launcher.
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

// Writes the start script and runs it as administrator; the script and its directory
// are gone when this returns.
bool start_server(const LaunchServices& services, const ServeCommand& command, const std::filesystem::path& parent,
                  std::ostream& err) {
  auto script = StartScript::write(parent, start_script_text(command));
  if (!script) {
    err << script.error().message << "\n";
    return false;
  }
  // The script object must outlive this call, since its destructor deletes the file being run.
  if (auto started = services.start_as_administrator(script->path()); !started) {
    err << started.error().message << "\n";
    return false;
  }
  return true;
}

}  // namespace

int run_launcher(const LaunchSettings& settings, const LaunchServices& services, std::ostream& err) {
  // No socket stays open after this, so a second instance that stops at the lock below leaves the
  // port untouched.
  auto port = pick_free_port();
  if (!port) {
    err << "Failed to bind to an available port: " << port.error().message << "\n";
    return 1;
  }

  auto lock = InstanceLock::acquire(settings.lock_directory);
  if (!lock || !*lock) {
    err << "Another instance of BrindleMoors End Utility is already running.\n";
    if (!lock) err << lock.error().message << "\n";
    return 0;
  }

  const std::string token = services.make_token();
  auto written = services.write_token_file(token);
  if (!written) {
    err << fmt::format("Failed to write session token file: {}\n", written.error().message);
    return 1;
  }
  // Ownership starts right after the write, so the returns below also delete the file.
  TokenFile token_file(*written);

  auto executable = services.own_executable();
  if (!executable) {
    err << fmt::format("Failed to get executable path: {}\n", executable.error().message);
    return 1;
  }

  const ServeCommand command{*executable, *port, ::getpid(), token_file.path(), settings.session};
  if (!start_server(services, command, settings.script_parent, err)) {
    err << kStartFailed;
    return 1;
  }

  const bool listening = wait_for_port(*port, settings.port_wait);
  // Removed before the result is looked at, so a timeout deletes it too. It cannot go earlier: the
  // start script returns while the server may still be reading it.
  token_file.remove();
  if (!listening) {
    err << fmt::format("Server did not start on port {} within timeout\n", *port);
    return 1;
  }

  // A fresh nonce keeps a proof from an earlier run from matching. The request carries the nonce
  // but not the token, so a foreign listener does not learn the token from being asked.
  const std::string nonce = services.make_token();
  const std::string expected = services.handshake_proof(token, nonce, *port);
  if (check_server_identity(*port, nonce, expected, settings.identity_retry) != ServerIdentity::verified) {
    err << fmt::format("The process listening on port {} is not the BrindleMoors End Utility server\n", *port);
    return 1;
  }

  WindowSettings window;
  // The token enters the URL only after the identity check, because loading the page sends it to
  // whatever process listens on the port.
  window.url = fmt::format("http://127.0.0.1:{}/?token={}", *port, token);
  if (auto shown = services.run_window(window); !shown) {
    err << fmt::format("BrindleMoors End Utility cannot run: {}\n", shown.error().message);
    return 1;
  }
  return 0;
}

}  // namespace bm::utility::gui

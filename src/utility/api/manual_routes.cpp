/*
 * Opens the installed user manual on the desktop of the person at the window, and ends the server
 * on request. The manual is looked for relative to the server's own executable and handed to the
 * platform's opener together with that person's user identity. Shutdown replies first and leaves
 * the exit to a separate thread.
 */
#include "utility/api/manual_routes.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/process_exit.h"
#include "platform/command_runner.h"
#include "platform/document_opener.h"
#include "platform/executable_path.h"

namespace bm::utility {
namespace {

// status() follows links, so a link to a missing file counts as absent, as does a path whose
// status cannot be read.
bool status_readable(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

// The user at the window: the owner of the window process that started this server,
// else the user who started it by hand.
platform::DocumentUser window_user(const ApiContext& context) {
  if (context.parent_pid) {
    if (auto owner = platform::process_owner(static_cast<pid_t>(*context.parent_pid))) return *owner;
  }
  return platform::DocumentUser{::getuid(), ::getgid()};
}

}  // namespace

// For /A/Contents/MacOS/server this tries /A/Contents/Resources first, then /A/Contents/MacOS. A
// bare file name has no parent directory and finds nothing.
std::optional<std::filesystem::path> find_manual_path(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) return std::nullopt;
  const std::filesystem::path dir = executable.parent_path();
  // The parent of "/" is "/" itself, so an executable directly under the root skips the bundle
  // lookup.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto bundled = dir.parent_path() / "Resources" / kManualFileName; status_readable(bundled)) return bundled;
  }
  if (auto beside = dir / kManualFileName; status_readable(beside)) return beside;
  return std::nullopt;
}

ApiReply open_manual(const ApiRequest& request, const ApiContext& context) {
  auto self = platform::own_executable_path();
  auto manual = self ? find_manual_path(*self) : std::nullopt;
  if (!manual || !status_readable(*manual)) return error_reply(404, "User manual not found");
  // A runner set in the context takes precedence over the system one.
  platform::CommandRunner& runner = context.command_runner ? *context.command_runner : platform::system_command_runner();
  if (auto opened = platform::open_document_as(manual->string(), window_user(context), context.session, runner,
                                                   request.cancelled);
      !opened) {
    std::fprintf(stderr, "The user manual was not opened: %s\n", opened.error().message.c_str());
    return error_reply(500, fmt::format("The user manual could not be opened: {}", opened.error().message));
  }
  return success_reply("User manual opened");
}

ApiReply shutdown(const ApiRequest&, const ApiContext&) {
  // The delay lets this reply reach the client before the process ends.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    exit_process(0);
  }).detach();
  return success_reply("Shutting down");
}

}  // namespace bm::utility

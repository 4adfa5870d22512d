// brindlemoors-end-utility: registration, daemon control, updates and the local web API
// from the command line; the desktop window without a subcommand.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <variant>

#include "common/ending_signals.h"
#include "platform/command_runner.h"
#include "platform/executable_path.h"
#include "platform/hostname.h"
#include "platform/service_manager.h"
#include "shared/product_paths.h"
#include "utility/api/registration_routes.h"
#include "utility/cli/command_line.h"
#include "utility/cli/daemon_commands.h"
#include "utility/cli/init_command.h"
#include "utility/cli/serve_command.h"
#include "utility/window/launch.h"
#include "utility/cli/update_commands.h"
#include "utility/updater/updater.h"

namespace {

using namespace bm::utility;

// Each call makes a new manager. In run() the returned pointer is a temporary that lives until the
// full return expression is evaluated, so the reference passed to a command stays valid for the
// whole call.
std::unique_ptr<bm::platform::ServiceManager> daemon_job() {
  return bm::platform::make_service_manager(std::filesystem::path(bm::shared::kDaemonJobFile),
                                            bm::platform::system_command_runner());
}

// An empty path stands for an unknown own location; run_init_command reports it as a program that
// is not installed.
std::filesystem::path agent_program() {
  auto self = bm::platform::own_executable_path();
  return self ? find_end_binary(*self) : std::filesystem::path();
}

// Sends the parsed command to its handler, whose return value becomes the exit code of the
// process. The service manager and the updater are obtained only in the branches that use them, so
// other commands do not pay for their setup.
int run(const CommandLine& line) {
  // The progress bar is tied to standard error being a terminal, so redirecting that stream to a
  // file keeps redraws and escape sequences out of it.
  Terminal terminal{std::cin, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
  switch (line.command) {
    case Command::window: return gui::launch();
    case Command::init:
      return run_init_command(agent_program(), line.auth_manager_endpoint, line.end_name,
                              std::filesystem::path(bm::shared::kHomeDirectory));
    case Command::status: return run_status_command(*daemon_job(), std::cout);
    case Command::start: return run_start_command(*daemon_job(), std::cout, std::cerr);
    case Command::stop: return run_stop_command(*daemon_job(), std::cout, std::cerr);
    case Command::update_check: return run_update_check(process_updater(), terminal);
    case Command::update_apply: return run_update_apply(process_updater(), line.yes, terminal);
    case Command::serve: {
      ServeOptions options;
      options.port = line.port;
      options.parent_pid = line.parent_pid;
      if (line.token_file) options.token_file = std::filesystem::path(*line.token_file);
      options.session = bm::platform::DisplaySession{line.display, line.wayland_display, line.runtime_directory,
                                                 line.session_bus, line.authority};
      return serve_command(options);
    }
  }
  // Every case above returns, so only a command value that matches none of them gets here.
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: the browser engine's libraries start threads before main, and a stop
  // signal that one of them took would end `serve` at once instead of stopping it.
  if (auto caught = bm::catch_ending_signals(); !caught) {
    std::fprintf(stderr, "Failed to handle stop signals: %s\n", caught.error().message.c_str());
    return 1;
  }
  // The program name is skipped. The host name is looked up before parsing, thus on every run,
  // whichever command follows.
  auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc),
                                   bm::platform::host_name(bm::platform::system_command_runner()));
  const CommandLine* line = std::get_if<CommandLine>(&parsed);
  // Only serve keeps the signals caught. The null test must come first, because there is no
  // command to look at when parsing gave an exit code instead.
  if (line == nullptr || line->command != Command::serve) bm::release_ending_signals();
  // Without a CommandLine the variant holds an int, which is passed on unchanged as the exit code.
  if (line == nullptr) return std::get<int>(parsed);
  return run(*line);
}

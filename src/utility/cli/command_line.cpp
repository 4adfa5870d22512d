#include "utility/cli/command_line.h"

#include <CLI/CLI.hpp>

namespace bm::utility {
namespace {

constexpr const char* kHelpFlag = "--help";
constexpr const char* kHelpText = "Print this help message and exit";

CLI::App* subcommand(CLI::App& app, const char* name, const char* about) {
  CLI::App* sub = app.add_subcommand(name, about);
  sub->set_help_flag(kHelpFlag, kHelpText);
  return sub;
}

}  // namespace

std::variant<CommandLine, int> parse_command_line(const std::vector<std::string>& args,
                                                  const std::string& default_end_name) {
  CommandLine out;
  out.end_name = default_end_name;
  CLI::App app("BrindleMoors End Utility \u2014 Registration and daemon management", "brindlemoors-end-utility");
  app.set_help_flag(kHelpFlag, kHelpText);
  app.require_subcommand(0, 1);
  app.failure_message(CLI::FailureMessage::help);

  CLI::App* init = subcommand(app, "init", "Register with authorization manager");
  init->add_option("--auth-manager-endpoint", out.auth_manager_endpoint)->required()->type_name("AUTH_MANAGER_ENDPOINT");
  init->add_option("--end-name", out.end_name)->type_name("END_NAME")->capture_default_str();
  CLI::App* status = subcommand(app, "status", "Show daemon status");
  CLI::App* start = subcommand(app, "start", "Start the daemon");
  CLI::App* stop = subcommand(app, "stop", "Stop the daemon");
  CLI::App* check = subcommand(app, "update-check", "Check the update host for a newer version");
  CLI::App* apply = subcommand(app, "update-apply", "Download, verify and install the latest version");
  apply->add_flag("--yes", out.yes, "Install without asking for confirmation");
  CLI::App* serve = subcommand(app, "serve", "Start the web UI server (headless)");
  serve->add_option("--port", out.port)->type_name("PORT")->capture_default_str();
  serve->add_option("--parent-pid", out.parent_pid)->type_name("PARENT_PID");
  serve->add_option("--token-file", out.token_file,
                    "File holding the UI session token (written by the GUI, deleted once read). If omitted, a "
                    "token is generated and the URL to open is printed")
      ->type_name("TOKEN_FILE");
  // The window's desktop session, for opening the manual as the window's user: the
  // elevation tool clears these from the server's environment.
  serve->add_option("--display", out.display, "The window's DISPLAY")->type_name("DISPLAY");
  serve->add_option("--wayland-display", out.wayland_display, "The window's WAYLAND_DISPLAY")
      ->type_name("WAYLAND_DISPLAY");
  serve->add_option("--xdg-runtime-dir", out.runtime_directory, "The window's XDG_RUNTIME_DIR")
      ->type_name("XDG_RUNTIME_DIR");
  serve->add_option("--dbus-session-bus-address", out.session_bus, "The window's DBUS_SESSION_BUS_ADDRESS")
      ->type_name("DBUS_SESSION_BUS_ADDRESS");
  serve->add_option("--xauthority", out.authority, "The window's XAUTHORITY")->type_name("XAUTHORITY");

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  const std::pair<CLI::App*, Command> commands[] = {
      {init, Command::init},           {status, Command::status},
      {start, Command::start},         {stop, Command::stop},
      {check, Command::update_check},  {apply, Command::update_apply},
      {serve, Command::serve},
  };
  for (const auto& [sub, command] : commands) {
    if (sub->parsed()) out.command = command;
  }
  return out;
}

}  // namespace bm::utility

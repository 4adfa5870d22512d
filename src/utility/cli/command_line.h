#pragma once
// The utility's command line: its subcommands and long options, parsed into plain
// values. Help goes to standard output (exit 0); a usage error prints the parser's
// message with the usage on standard error (exit 2).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bm::utility {

enum class Command { window, init, status, start, stop, update_check, update_apply, serve };

struct CommandLine {
  Command command = Command::window;
  std::string auth_manager_endpoint;
  std::string end_name;
  bool yes = false;
  std::uint16_t port = 9091;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> token_file;
  // The window user's desktop session, written by the launcher (checked when used).
  std::optional<std::string> display;
  std::optional<std::string> wayland_display;
  std::optional<std::string> runtime_directory;
  std::optional<std::string> session_bus;
  std::optional<std::string> authority;
};

// The parsed command line, or the exit code when parsing ended the run (help or error),
// after the parser has printed what it has to say.
std::variant<CommandLine, int> parse_command_line(const std::vector<std::string>& args,
                                                  const std::string& default_end_name);

}  // namespace bm::utility

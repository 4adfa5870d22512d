/*
 * Runs a service control command under a time limit, turning its outcome into one text, and splits
 * command output into lines. The exit status alone separates success from failure once the command
 * has run, so warnings on standard error do not matter when it is 0.
 */
#include "platform/service_commands.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace bm::platform {

Result<std::string> run_service_command(CommandRunner& runner, const std::vector<std::string>& argv,
                                        std::string_view tool, std::string_view success) {
  ProcessOptions options;
  options.timeout = kServiceCommandTimeLimit;
  auto output = runner.run(argv, options);
  if (!output) return fail(fmt::format("Failed to run {}: {}", tool, output.error().message));
  if (output->exit_code != 0) return fail(replace_invalid_utf8(output->standard_error));
  return std::string(success);
}

// Empty lines are kept, but a final line feed adds none: "a\r\n\nb\n" gives a, an empty line and
// b.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace bm::platform

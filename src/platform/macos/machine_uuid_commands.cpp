/*
 * Gets the machine's UUID by running ioreg and scanning the text it prints. The run's standard
 * output goes straight to the parser, which works line by line and stops at the first line that
 * yields a value. Output without such a line, even none at all, ends in the parser's own error.
 */
#include "platform/macos/machine_uuid_commands.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace bm::platform {

std::vector<std::string> ioreg_platform_expert_argv() {
  return {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};
}

Result<std::string> parse_ioreg_platform_uuid(std::string_view raw_output) {
  const std::string output = replace_invalid_utf8(raw_output);
  std::string_view rest = output;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;

    // Pieces between quotes: the fourth starts after the third quote and runs to the
    // fourth quote or the end of the line.
    std::size_t start = 0;
    bool has_fourth_piece = true;
    for (int quote = 0; quote < 3; ++quote) {
      std::size_t at = line.find('"', start);
      if (at == std::string_view::npos) {
        has_fourth_piece = false;
        break;
      }
      start = at + 1;
    }
    if (!has_fourth_piece) continue;
    // In "IOPlatformUUID" = "AB-12" the third quote opens the value, giving AB-12. Without a
    // fourth quote the length is npos minus start, which substr cuts to the end of the line.
    return std::string(line.substr(start, line.find('"', start) - start));
  }
  return fail("IOPlatformUUID not found");
}

Result<std::string> machine_uuid_from_ioreg(CommandRunner& runner) {
  // Nothing from the caller's environment reaches ioreg.
  ProcessOptions options;
  options.environment = std::vector<std::string>{};
  auto output = runner.run(ioreg_platform_expert_argv(), options);
  if (!output) return fail(fmt::format("Failed to run ioreg: {}", output.error().message));
  return parse_ioreg_platform_uuid(output->standard_output);
}

}  // namespace bm::platform

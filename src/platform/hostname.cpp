/*
 * Runs the hostname program with a ten-second limit and trims its output.
 */
#include "platform/hostname.h"

#include "common/utf8.h"

namespace bm::platform {

std::string host_name(CommandRunner& runner) {
  auto ran = runner.run({kHostnameProgram}, ProcessOptions{.timeout = std::chrono::seconds(10)});
  if (!ran || !is_valid_utf8(ran->standard_output)) return {};
  const std::string& text = ran->standard_output;
  constexpr const char* kSpace = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  // A last non-space character exists here, since first was found: " \tbox\n" has first 2 and last
  // 4, so 3 characters are kept.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace bm::platform

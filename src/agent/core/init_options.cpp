/*
 * Turns the init arguments into options in one pass, without reporting errors, and cuts a text
 * down to its first line.
 */
#include "agent/core/init_options.h"

namespace bm::agent {

InitOptions parse_init_options(const std::vector<std::string>& args) {
  InitOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--protection-code-stdin") {
      out.protection_code_from_stdin = true;
      continue;
    }
    // A value option in last place has no value and is ignored; the flag above needs none, so it
    // is tested first.
    if (i + 1 >= args.size()) break;
    // The index is not advanced past the value: "--end-name --protection-code x" sets the name to
    // "--protection-code" and the code to "x".
    const std::string& value = args[i + 1];
    if (arg == "--auth-manager-endpoint") {
      out.auth_manager_endpoint = value;
    } else if (arg == "--end-name") {
      out.end_name = value;
    } else if (arg == "--protection-code") {
      out.protection_code = value;
    } else if (arg == "--accept-server-cert") {
      out.accept_server_cert = value;
    }
  }
  return out;
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace bm::agent

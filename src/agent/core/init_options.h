#pragma once
// The options of `brindlemoors-end init`. Arguments are examined left to right; an
// argument equal to an option name takes the next argument as its value (which is then
// examined in turn), a later occurrence wins, and everything else is ignored.
#include <optional>
#include <string>
#include <vector>

namespace bm::agent {

struct InitOptions {
  std::string auth_manager_endpoint;
  std::string end_name;
  std::string protection_code;
  std::optional<std::string> accept_server_cert;  // present even when empty
  // The protection code is the first line of standard input, so it never shows in argv.
  bool protection_code_from_stdin = false;
};

InitOptions parse_init_options(const std::vector<std::string>& args);

// The first line of the stream without its line ending (CR LF or LF).
std::string first_line(std::string_view text);

}  // namespace bm::agent

/*
 * Runs the init command: parses the options, takes the protection code from standard input if
 * asked, and registers the end, turning failures into a message and exit code 1.
 */
#include "agent/core/init_command.h"

#include <iostream>

#include "agent/am/register_end.h"
#include "agent/base/agent_log.h"
#include "agent/core/init_options.h"

namespace bm::agent {

int init_command(const std::vector<std::string>& args) {
  InitOptions options = parse_init_options(args);
  if (options.protection_code_from_stdin) {
    // The code read here replaces one given as an argument; if the input is empty, the code is
    // empty too.
    std::string line;
    std::getline(std::cin, line);
    // getline removes the LF; first_line also drops the CR of a CR LF ending.
    options.protection_code = first_line(line);
  }
  if (options.auth_manager_endpoint.empty()) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone,
              "Authorization Manager endpoint is not specified. Use --auth-manager-endpoint <endpoint>");
    std::cerr << "Error: \"Authorization Manager endpoint is not specified.\"\n";
    return 1;
  }
  auto registered = register_end(RegisterRequest{options.auth_manager_endpoint, options.end_name,
                                                 options.protection_code, options.accept_server_cert});
  if (!registered) {
    std::cerr << registered.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace bm::agent

#pragma once
// `brindlemoors-end status`: reads the running agent's status document from its Unix
// socket and prints it pretty, keys sorted.
#include <string_view>

namespace bm::agent {

inline constexpr std::string_view kStatusSocketPath = "/tmp/brindlemoors-end.sock";

// Prints the document or the failure and returns the process exit code.
int status_command(std::string_view socket_path = kStatusSocketPath);

}  // namespace bm::agent

#pragma once
// `brindlemoors-end init`: the option scan, the endpoint check and registration.
#include <string>
#include <vector>

namespace bm::agent {

// The arguments after "init"; returns the exit code (registration may itself end the
// process with code 2 when the user must approve the server's certificate).
int init_command(const std::vector<std::string>& args);

}  // namespace bm::agent

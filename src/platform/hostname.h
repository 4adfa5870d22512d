#pragma once
// The computer's host name as the system's hostname command prints it.
#include <string>

#include "platform/command_runner.h"

namespace bm::platform {

inline constexpr const char* kHostnameProgram = "/bin/hostname";

// The command's standard output without surrounding white space; the empty text when
// it cannot be run or prints something that is not UTF-8. Its exit status is not used.
std::string host_name(CommandRunner& runner);

}  // namespace bm::platform

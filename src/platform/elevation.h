#pragma once
// Running a shell script with administrator rights: the window launcher starts its local
// server this way, so the password prompt is the only road to root.
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/command_runner.h"

namespace bm::platform {

// This system's command that runs the script as root and ends when the script ends.
std::vector<std::string> elevated_script_argv(const std::filesystem::path& script);

// Runs that command and waits for it as long as a person may need for the password
// prompt. Succeeds only on a normal exit with code 0; otherwise the error carries what
// the command printed on its standard error.
Result<void> run_script_as_administrator(CommandRunner& runner, const std::filesystem::path& script);

}  // namespace bm::platform

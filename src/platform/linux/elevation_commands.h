#pragma once
// The Linux administrator start: the script runs directly for root, through pkexec (the
// desktop's password prompt) for everybody else.
#include <filesystem>
#include <string>
#include <vector>

namespace bm::platform {

std::vector<std::string> linux_elevated_script_argv(const std::filesystem::path& script, bool already_root);

}  // namespace bm::platform

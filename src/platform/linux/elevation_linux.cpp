/*
 * Chooses the Linux elevation command from the effective uid.
 */
#include <unistd.h>

#include "platform/elevation.h"
#include "platform/linux/elevation_commands.h"

namespace bm::platform {

std::vector<std::string> linux_elevated_script_argv(const std::filesystem::path& script, bool already_root) {
  // The script is an argument to sh in both forms, so its file needs no execute permission.
  if (already_root) return {"/bin/sh", script.string()};
  return {"/usr/bin/pkexec", "/bin/sh", script.string()};
}

std::vector<std::string> elevated_script_argv(const std::filesystem::path& script) {
  return linux_elevated_script_argv(script, ::geteuid() == 0);
}

}  // namespace bm::platform

/*
 * Elevates a script on macOS through osascript's administrator prompt, built by
 * osascript_script_argv.
 */
#include "platform/elevation.h"
#include "platform/macos/elevation_commands.h"

namespace bm::platform {

std::vector<std::string> elevated_script_argv(const std::filesystem::path& script) {
  return osascript_script_argv(script);
}

}  // namespace bm::platform

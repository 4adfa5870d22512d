/*
 * Picks the configuration path out of the arguments in one forward pass.
 */
#include "daemon/command_line.h"

namespace bm::daemon {

std::optional<std::string> config_path_from_arguments(std::span<const std::string> arguments) {
  std::optional<std::string> path;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The value is consumed here, so it is never itself read as an option.
    if (arguments[i] == "--config" && i + 1 < arguments.size()) path = arguments[++i];
  }
  return path;
}

}  // namespace bm::daemon

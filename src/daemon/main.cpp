// brindlemoors-end-daemon: keeps the agent running. "--config PATH" names the
// configuration file.
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "daemon/command_line.h"
#include "daemon/daemon_startup.h"

int main(int argc, char** argv) {
  // Nothing the daemon creates as root is writable by group or others, whatever mask it
  // was started with.
  ::umask(022);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto config_path = bm::daemon::config_path_from_arguments(arguments);
  if (!config_path) {
    std::cerr << bm::daemon::kUsage << "\n";
    return 1;
  }
  return bm::daemon::daemon_main(*config_path);
}

#pragma once
// The daemon from its configuration path to its exit code: the configuration, daemon.log,
// the supervisor, log rotation, and the run of its activities on one single-threaded
// io_context.
#include <string>

namespace bm::daemon {

int daemon_main(const std::string& config_path);

}  // namespace bm::daemon

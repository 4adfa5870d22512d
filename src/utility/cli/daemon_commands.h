#pragma once
// `status`, `start` and `stop`: the daemon job from the terminal.
#include <iosfwd>

#include "platform/service_manager.h"

namespace bm::utility {

// Prints the state and its detail; always exit code 0.
int run_status_command(platform::ServiceManager& manager, std::ostream& out);
// Prints the outcome; exit code 0 on success, 1 with "Error: ..." on standard error.
int run_start_command(platform::ServiceManager& manager, std::ostream& out, std::ostream& err);
int run_stop_command(platform::ServiceManager& manager, std::ostream& out, std::ostream& err);

}  // namespace bm::utility

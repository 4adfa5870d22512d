/*
 * Turns service manager results into terminal text and exit codes. Start and stop share one
 * reporting helper, while status prints the state it is given and has no failing branch.
 */
#include "utility/cli/daemon_commands.h"

#include <ostream>

namespace bm::utility {
namespace {

// An outcome is written to one stream only, so redirected standard output holds no error text.
int report(const Result<std::string>& outcome, std::ostream& out, std::ostream& err) {
  if (!outcome) {
    err << "Error: " << outcome.error().message << "\n";
    return 1;
  }
  out << *outcome << "\n";
  return 0;
}

}  // namespace

int run_status_command(platform::ServiceManager& manager, std::ostream& out) {
  platform::DaemonStatus status = manager.get_daemon_status();
  out << "Daemon status: " << status.state << "\n";
  if (!status.detail.empty()) out << status.detail << "\n";
  return 0;
}

int run_start_command(platform::ServiceManager& manager, std::ostream& out, std::ostream& err) {
  return report(manager.start_daemon(), out, err);
}

int run_stop_command(platform::ServiceManager& manager, std::ostream& out, std::ostream& err) {
  return report(manager.stop_daemon(), out, err);
}

}  // namespace bm::utility

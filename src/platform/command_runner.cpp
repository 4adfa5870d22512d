/*
 * Hands commands unchanged to run_process and offers one shared runner, built on the first call of
 * system_command_runner.
 */
#include "platform/command_runner.h"

namespace bm::platform {

Result<ProcessOutput> SystemCommandRunner::run(const std::vector<std::string>& argv,
                                               const ProcessOptions& options) {
  return run_process(argv, options);
}

CommandRunner& system_command_runner() {
  static SystemCommandRunner runner;
  return runner;
}

}  // namespace bm::platform

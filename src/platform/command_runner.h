#pragma once
// The one way platform code runs system commands, so tests can replace it and check
// the exact argv that would run.
#include <string>
#include <vector>

#include "common/error.h"
#include "common/process_runner.h"

namespace bm::platform {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<ProcessOutput> run(const std::vector<std::string>& argv,
                                    const ProcessOptions& options = {}) = 0;
};

// Runs commands for real through run_process.
class SystemCommandRunner final : public CommandRunner {
 public:
  Result<ProcessOutput> run(const std::vector<std::string>& argv,
                            const ProcessOptions& options = {}) override;
};

// Process-wide runner used by the platform implementations.
CommandRunner& system_command_runner();

}  // namespace bm::platform

#pragma once
// A command runner for platform tests: records the argv and options it was asked to run
// and answers with a set output or failure instead of starting anything.
#include <string>
#include <vector>

#include "platform/command_runner.h"

namespace bm::test {

class RecordingRunner final : public platform::CommandRunner {
 public:
  explicit RecordingRunner(Result<ProcessOutput> answer) : answer_(std::move(answer)) {}
  Result<ProcessOutput> run(const std::vector<std::string>& argv, const ProcessOptions& options) override {
    argv_ = argv;
    options_ = options;
    return answer_;
  }
  const std::vector<std::string>& argv() const { return argv_; }
  const ProcessOptions& options() const { return options_; }

 private:
  Result<ProcessOutput> answer_;
  std::vector<std::string> argv_;
  ProcessOptions options_;
};

}  // namespace bm::test

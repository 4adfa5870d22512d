#pragma once
// A command runner for platform tests: records the argv and options it was asked to run
// and answers with a set output or failure instead of starting anything.
#include <functional>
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
    calls_.push_back(argv);
    if (on_run) on_run(argv);
    return answer_;
  }
  // Every argv asked for, in order.
  const std::vector<std::vector<std::string>>& calls() const { return calls_; }
  // Called at each run, before the answer: lets a test look at the world at that moment.
  std::function<void(const std::vector<std::string>&)> on_run;
  const std::vector<std::string>& argv() const { return argv_; }
  const ProcessOptions& options() const { return options_; }

 private:
  Result<ProcessOutput> answer_;
  std::vector<std::string> argv_;
  ProcessOptions options_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace bm::test

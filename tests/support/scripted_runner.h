#pragma once
// A command runner that records every argv and answers each with the same outcome.
#include <string>
#include <vector>

#include "platform/command_runner.h"

namespace bm::agent::test {

class ScriptedRunner final : public platform::CommandRunner {
 public:
  explicit ScriptedRunner(Result<ProcessOutput> outcome) : outcome_(std::move(outcome)) {}
  Result<ProcessOutput> run(const std::vector<std::string>& argv, const ProcessOptions&) override {
    runs.push_back(argv);
    return outcome_;
  }
  std::vector<std::vector<std::string>> runs;

 private:
  Result<ProcessOutput> outcome_;
};

}  // namespace bm::agent::test

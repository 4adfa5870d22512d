#pragma once
// A machine UUID source that answers what the test sets, or fails like a missing ioreg.
#include <string>

#include "platform/machine_uuid.h"

namespace bm::agent {

class FakeMachineUuid final : public platform::MachineUuidSource {
 public:
  explicit FakeMachineUuid(std::string uuid) : answer_(std::move(uuid)) {}
  static FakeMachineUuid unavailable() {
    FakeMachineUuid fake("");
    fake.answer_ = fail("Failed to run ioreg: No such file or directory (os error 2)");
    return fake;
  }
  Result<std::string> machine_uuid() override { return answer_; }

 private:
  Result<std::string> answer_;
};

}  // namespace bm::agent

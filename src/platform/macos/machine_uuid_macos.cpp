#include "platform/machine_uuid.h"

#include <fmt/format.h>

#include "platform/command_runner.h"
#include "platform/macos/machine_uuid_commands.h"

namespace bm::platform {

namespace {

class IoregMachineUuidSource final : public MachineUuidSource {
 public:
  Result<std::string> machine_uuid() override {
    // An empty environment: nothing from the caller's environment reaches ioreg. Its exit
    // status is not examined; what it printed decides.
    ProcessOptions options;
    options.environment = std::vector<std::string>{};
    auto output = system_command_runner().run(ioreg_platform_expert_argv(), options);
    if (!output) return fail(fmt::format("Failed to run ioreg: {}", output.error().message));
    return parse_ioreg_platform_uuid(output->standard_output);
  }
};

}  // namespace

MachineUuidSource& system_machine_uuid_source() {
  static IoregMachineUuidSource source;
  return source;
}

}  // namespace bm::platform

/*
 * Supplies the macOS machine UUID through one shared source object, built on first use; that
 * object keeps no result, so each request asks ioreg again.
 */
#include "platform/machine_uuid.h"

#include "platform/command_runner.h"
#include "platform/macos/machine_uuid_commands.h"

namespace bm::platform {

namespace {

class IoregMachineUuidSource final : public MachineUuidSource {
 public:
  Result<std::string> machine_uuid() override { return machine_uuid_from_ioreg(system_command_runner()); }
};

}  // namespace

MachineUuidSource& system_machine_uuid_source() {
  static IoregMachineUuidSource source;
  return source;
}

}  // namespace bm::platform

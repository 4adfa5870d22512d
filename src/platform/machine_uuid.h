#pragma once
// The identity of this computer that stays the same across reboots and reinstalls of the
// programs: the text the end's private key protection is bound to.
#include <string>

#include "common/error.h"

namespace bm::platform {

class MachineUuidSource {
 public:
  virtual ~MachineUuidSource() = default;
  // Read afresh on every call; nothing is cached.
  virtual Result<std::string> machine_uuid() = 0;
};

// The implementation for the system the program was built for.
MachineUuidSource& system_machine_uuid_source();

}  // namespace bm::platform

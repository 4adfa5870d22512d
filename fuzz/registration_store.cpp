// registration.json as the agent finds it in its home directory.
#include "agent/registration/registration_store.h"
#include "fuzz_input.h"

namespace {

class FixedMachineUuid final : public bm::platform::MachineUuidSource {
 public:
  // A constant UUID keeps the outcome for an input independent of the machine that runs it.
  bm::Result<std::string> machine_uuid() override { return std::string("4C4C4544-0042-3510-8051-B7C04F4E3232"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the path is built once and the file is removed at normal process exit, not after
  // each input.
  static bm::fuzz::InputFile file("registration.json");
  static FixedMachineUuid machine;
  auto store = bm::agent::EndRegistrationManager::load(file.write(bm::fuzz::text(data, size)), machine);
  store.get_private_key();
  return 0;
}

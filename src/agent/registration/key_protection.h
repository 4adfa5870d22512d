#pragma once
// Protection of the end's private key at rest: AES-256-GCM under a key derived from this
// computer's machine UUID, so a copied registration store cannot be decrypted elsewhere.
// The protected form is Base64 of nonce (12 bytes), ciphertext and tag (16 bytes).
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/machine_uuid.h"

namespace bm::agent {

class KeyProtection {
 public:
  explicit KeyProtection(platform::MachineUuidSource& machine = platform::system_machine_uuid_source())
      : machine_(&machine) {}

  Result<std::string> get_machine_id() const;
  // The 32-byte AES key; derived afresh on every call and never kept.
  Result<std::string> derive_key() const;
  // A fresh random nonce every time, so two protected forms of one key differ.
  Result<std::string> encrypt(std::string_view plaintext) const;
  Result<std::string> decrypt(std::string_view protected_form) const;

 private:
  platform::MachineUuidSource* machine_;
};

}  // namespace bm::agent

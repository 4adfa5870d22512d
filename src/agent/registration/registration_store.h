#pragma once
// The registration store: what the end received when it registered (UUID, name, the
// Authorization Manager's URL, certificates and the protected private key), in memory
// and in registration.json. Every holder owns its own copy; a change made through one
// copy reaches the file but no other copy.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/registration/key_protection.h"
#include "common/error.h"
#include "platform/machine_uuid.h"

namespace bm::agent {

inline constexpr std::string_view kRegistrationFile = "registration.json";
// Far above what a registration holds (a few certificates and a key).
inline constexpr std::size_t kRegistrationFileMaxBytes = 1 << 20;

class EndRegistrationManager {
 public:
  // Reads the file (registration.json in the working directory by default); a missing or
  // malformed file, or one that is not a regular file of at most kRegistrationFileMaxBytes,
  // gives a store with every field absent. Temporary files that a killed writer left
  // beside it (they hold the protected key) are removed first. A legacy plain-text key is
  // encrypted and the file rewritten when this machine's UUID is available.
  static EndRegistrationManager load(
      const std::filesystem::path& file = kRegistrationFile,
      platform::MachineUuidSource& machine = platform::system_machine_uuid_source());

  EndRegistrationManager clone() const { return *this; }

  // Replaces the file whole (mode 0600) with the seven stored members; never the legacy key.
  Result<void> store_in_file() const;

  // Whether store_in_file can succeed with a full registration (the file is absent or a
  // regular file, and there is room beside it); checked before asking for one.
  Result<void> check_writable() const;

  // The private key as PEM text: the protected key decrypted, else the legacy key.
  // A key that cannot be decrypted gives nullopt and a line on standard error.
  std::optional<std::string> get_private_key() const;

  // Each setter changes memory and stores. A failure is written to standard error and
  // also returned, so callers cannot report success without a stored file. When the new
  // private key cannot be encrypted, set_registration_data keeps it in memory only and
  // leaves the file as it was (the previous certificate with its own key).
  Result<void> set_registration_data(std::string end_uuid, std::string end_name,
                                     std::string auth_manager_endpoint, std::string end_cert_pem,
                                     std::string_view private_key_pem, std::string ca_cert_pem);
  Result<void> set_end_name(std::string name);
  Result<void> set_ca_certificates(std::string pem);
  Result<void> set_accepted_server_cert_pem(std::string pem);

  std::optional<std::string> end_uuid;
  std::optional<std::string> end_name;
  std::optional<std::string> auth_manager_endpoint;
  std::optional<std::string> end_cert_pem;
  std::optional<std::string> end_key_encrypted;
  std::optional<std::string> end_key_pem;  // legacy: read and migrated, never written
  std::optional<std::string> ca_cert_pem;
  std::optional<std::string> accepted_server_cert_pem;

 private:
  EndRegistrationManager(std::filesystem::path file, platform::MachineUuidSource& machine)
      : file_(std::move(file)), protection_(machine) {}

  // Stores, and on failure writes "{context}: {error}" to standard error and returns it.
  Result<void> store_or_report(std::string_view context) const;
  void migrate_legacy_key();

  std::filesystem::path file_;
  KeyProtection protection_;
};

}  // namespace bm::agent

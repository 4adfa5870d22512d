/*
 * Keeps a registration record in memory and as a JSON file, with one table of names and field
 * pointers driving both parsing and writing. Loading fills a fresh record, encrypts a plain key if
 * it has no protected one, and falls back to an empty record when the text is unusable. The
 * setters change memory first and then rewrite the complete file, so after a failed write memory
 * is ahead of the file.
 */
#include "agent/registration/registration_store.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/base/agent_log.h"
#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/strict_json.h"

namespace bm::agent {

namespace {

using Field = std::optional<std::string> EndRegistrationManager::*;

// A pointer to member lets the same table entry select the field in whichever store is being read
// or written.
struct NamedField {
  std::string_view name;
  Field field;
};

// The order of the legacy array form; the written form is the same without end_key_pem.
constexpr std::array<NamedField, 8> kFields{{
    {"end_uuid", &EndRegistrationManager::end_uuid},
    {"end_name", &EndRegistrationManager::end_name},
    {"auth_manager_endpoint", &EndRegistrationManager::auth_manager_endpoint},
    {"end_cert_pem", &EndRegistrationManager::end_cert_pem},
    {"end_key_encrypted", &EndRegistrationManager::end_key_encrypted},
    {"end_key_pem", &EndRegistrationManager::end_key_pem},
    {"ca_cert_pem", &EndRegistrationManager::ca_cert_pem},
    {"accepted_server_cert_pem", &EndRegistrationManager::accepted_server_cert_pem},
}};
// Named separately so that written_form can recognise the plain key's entry by comparing pointers
// and leave it out.
constexpr Field kLegacyKeyField = &EndRegistrationManager::end_key_pem;

// A member's value must be a string or null (absent).
bool read_value(const nlohmann::json& value, std::optional<std::string>& out) {
  // Null clears the field, which makes it the counterpart of the null that written_form puts out
  // for an absent value.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Fills the fields from the object form (any order, names may be missing, other members
// skipped) or the legacy array of all eight. False when the document is neither.
bool read_fields(const nlohmann::json& document, EndRegistrationManager& store) {
  if (document.is_object()) {
    for (const auto& [name, field] : kFields) {
      auto member = document.find(name);
      // A missing name leaves its field absent, but a value of the wrong type, such as a number,
      // rejects the whole document. Fields read before that point stay filled, so the caller must
      // discard the store on false.
      if (member != document.end() && !read_value(*member, store.*field)) return false;
    }
    return true;
  }
  if (document.is_array() && document.size() == kFields.size()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // Position alone decides the field here. All eight are strings, so reordering the table
      // would silently put values from old files into the wrong fields.
      if (!read_value(document[i], store.*kFields[i].field)) return false;
    }
    return true;
  }
  return false;
}

// ordered_json keeps the members in table order, where plain nlohmann::json would sort them by
// name.
Result<std::string> written_form(const EndRegistrationManager& store) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [name, field] : kFields) {
    if (field == kLegacyKeyField) continue;
    const auto& value = store.*field;
    document[std::string(name)] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  }
  try {
    return document.dump(2);
  } catch (const nlohmann::json::type_error& e) {
    return fail(e.what());  // a text that is not UTF-8
  }
}

}  // namespace

EndRegistrationManager EndRegistrationManager::load(const std::filesystem::path& file,
                                                    platform::MachineUuidSource& machine) {
  EndRegistrationManager store(file, machine);
  remove_stale_temporaries(file);
  auto text = read_regular_file(file, kRegistrationFileMaxBytes);
  if (!text) return store;
  auto document = parse_strict_json(*text);
  if (!document) return store;
  // Parsing goes into a second record so that a document rejected halfway leaves the empty one
  // untouched, ready to be returned.
  EndRegistrationManager read(file, machine);
  if (!read_fields(*document, read)) return store;
  read.migrate_legacy_key();
  return read;
}

void EndRegistrationManager::migrate_legacy_key() {
  // Nothing to do when a protected key already exists or there is no plain key. A file that holds
  // both keeps its protected one.
  if (end_key_encrypted || !end_key_pem) return;
  // Encryption comes before any field changes, so on failure the plain key stays in memory and
  // get_private_key can still return it.
  auto encrypted = protection_.encrypt(*end_key_pem);
  if (!encrypted) {
    console_error_line(fmt::format("Warning: Could not encrypt legacy key: {}", encrypted.error().message));
    return;
  }
  end_key_encrypted = std::move(*encrypted);
  end_key_pem.reset();
  // A failed write does not undo the change in memory: this run uses the protected key, and the
  // old file, still in its earlier form, is tried again at the next load.
  if (auto stored = store_in_file(); !stored) {
    console_error_line(fmt::format("Failed to migrate key to encrypted format: {}", stored.error().message));
  }
}

Result<void> EndRegistrationManager::store_in_file() const {
  // The text is complete before the file is touched, so a value that cannot be written as JSON
  // leaves the existing file alone.
  auto text = written_form(*this);
  if (!text) return std::unexpected(text.error());
  return write_file_atomically(file_, *text, 0600);
}

Result<void> EndRegistrationManager::check_writable() const {
  // Certificates, the protected key and CA certificates fill a few kilobytes.
  constexpr std::size_t kRegistrationReserve = 64 * 1024;
  return check_file_replaceable(file_, kRegistrationReserve);
}

std::optional<std::string> EndRegistrationManager::get_private_key() const {
  // A protected key takes precedence, and when it cannot be decrypted the plain field is not
  // tried.
  if (end_key_encrypted) {
    auto key = protection_.decrypt(*end_key_encrypted);
    if (!key) {
      console_error_line(fmt::format("Failed to decrypt private key: {}", key.error().message));
      return std::nullopt;
    }
    return std::move(*key);
  }
  return end_key_pem;
}

Result<void> EndRegistrationManager::store_or_report(std::string_view context) const {
  auto stored = store_in_file();
  if (stored) return stored;
  std::string message = fmt::format("{}: {}", context, stored.error().message);
  console_error_line(message);
  return fail(std::move(message));
}

Result<void> EndRegistrationManager::set_registration_data(std::string new_end_uuid, std::string new_end_name,
                                                           std::string new_endpoint, std::string new_cert_pem,
                                                           std::string_view private_key_pem,
                                                           std::string new_ca_cert_pem) {
  // accepted_server_cert_pem is not among the replaced fields, so it survives a new registration
  // and is written back with it.
  end_uuid = std::move(new_end_uuid);
  end_name = std::move(new_end_name);
  auth_manager_endpoint = std::move(new_endpoint);
  end_cert_pem = std::move(new_cert_pem);
  ca_cert_pem = std::move(new_ca_cert_pem);

  auto encrypted = protection_.encrypt(private_key_pem);
  if (!encrypted) {
    // The key is never written in the clear. Neither is a certificate without its key:
    // the file keeps the previous, matching pair and the caller learns of the failure.
    end_key_pem = std::string(private_key_pem);
    std::string message = fmt::format("Could not encrypt private key: {}", encrypted.error().message);
    console_error_line(fmt::format("Warning: {}", message));
    return fail(std::move(message));
  }
  end_key_encrypted = std::move(*encrypted);
  // The plain text is dropped once the protected form is in place, and the new certificate and its
  // key then reach the file in a single replacement.
  end_key_pem.reset();
  return store_or_report("Failed to store registration data");
}

// All of this copy's fields are written along with the name, so anything another copy stored in
// the meantime is replaced by what this copy holds.
Result<void> EndRegistrationManager::set_end_name(std::string name) {
  end_name = std::move(name);
  return store_or_report("Failed to store end name");
}

Result<void> EndRegistrationManager::set_ca_certificates(std::string pem) {
  ca_cert_pem = std::move(pem);
  return store_or_report("Failed to store CA certificates");
}

Result<void> EndRegistrationManager::set_accepted_server_cert_pem(std::string pem) {
  accepted_server_cert_pem = std::move(pem);
  return store_or_report("Failed to store accepted server cert");
}

}  // namespace bm::agent

/*
 * Encrypts and decrypts a text with a key recomputed from the machine UUID on each call, so
 * nothing secret is held between calls. Both directions go through derive_key and fail when the
 * UUID cannot be obtained. The UUID source is held by pointer and must outlive this object and its
 * copies.
 */
#include "agent/registration/key_protection.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/utf8.h"

namespace bm::agent {

namespace {

// Changing either text makes every stored key undecryptable.
constexpr std::string_view kKeySalt = "brindlemoors-end registration salt";
constexpr std::string_view kKeyInfo = "end-key-protection-aes-256";
// Stops the build if an edit changes the length of either text; an edit that keeps the length is
// not noticed.
static_assert(kKeySalt.size() == 34 && kKeyInfo.size() == 26);

}  // namespace

Result<std::string> KeyProtection::get_machine_id() const { return machine_->machine_uuid(); }

Result<std::string> KeyProtection::derive_key() const {
  auto machine_id = get_machine_id();
  if (!machine_id) return std::unexpected(machine_id.error());
  auto key = hkdf_sha256(*machine_id, kKeySalt, kKeyInfo, kAes256GcmKeySize);
  if (!key) return fail("HKDF expand failed");
  return key;
}

Result<std::string> KeyProtection::encrypt(std::string_view plaintext) const {
  auto key = derive_key();
  if (!key) return std::unexpected(key.error());
  auto nonce = random_bytes(kAesGcmNonceSize);
  if (!nonce) return fail("Failed to generate random nonce");
  auto sealed = aes_256_gcm_seal(*key, *nonce, plaintext);
  if (!sealed) return fail("AES-256-GCM encryption failed");
  // The nonce is put in front unencrypted because decrypt needs it to open the rest.
  return base64_encode(*nonce + *sealed);
}

Result<std::string> KeyProtection::decrypt(std::string_view protected_form) const {
  auto key = derive_key();
  if (!key) return std::unexpected(key.error());
  auto bytes = base64_decode(protected_form);
  if (!bytes) return fail(fmt::format("Base64 decode failed: {}", bytes.error().message));
  // The minimum is 12 + 16 = 28 bytes, which is an empty plaintext; this also keeps both substr
  // calls below in range.
  if (bytes->size() < kAesGcmNonceSize + kAesGcmTagSize) return fail("Encrypted data too short");

  std::string_view data = *bytes;
  auto plaintext = aes_256_gcm_open(*key, data.substr(0, kAesGcmNonceSize), data.substr(kAesGcmNonceSize));
  if (!plaintext) return fail("AES-256-GCM decryption failed (wrong machine or corrupted data)");
  if (auto bad = first_invalid_utf8_offset(*plaintext)) {
    return fail(fmt::format("Decrypted data is not valid UTF-8: ill-formed sequence at byte {}", *bad));
  }
  return plaintext;
}

}  // namespace bm::agent

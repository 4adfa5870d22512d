#pragma once
// The cryptographic primitives the programs use, on OpenSSL. Byte strings are held in
// std::string; sizes are checked here so callers cannot pass a short key or nonce.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm {

inline constexpr std::size_t kAes256GcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// Bytes from the system's secure random source.
Result<std::string> random_bytes(std::size_t count);

// A random (version 4) UUID: 36 lower-case hexadecimal digits and hyphens, 8-4-4-4-12.
Result<std::string> random_uuid_v4();

// HKDF with SHA-256 (extract, then expand to `length` bytes).
Result<std::string> hkdf_sha256(std::string_view key_material, std::string_view salt,
                                std::string_view info, std::size_t length);

// AES-256-GCM without associated data. Sealing returns the ciphertext followed by the
// tag; opening takes that form back and fails when the tag does not match.
Result<std::string> aes_256_gcm_seal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext);
Result<std::string> aes_256_gcm_open(std::string_view key, std::string_view nonce,
                                     std::string_view sealed);

}  // namespace bm

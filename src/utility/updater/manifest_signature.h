#pragma once
// The manifest is trusted only with a detached Ed25519 signature (manifest.json.sig,
// the 64 raw signature bytes) under the public key this build was made with.
#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace bm::utility {

inline constexpr std::size_t kEd25519SignatureSize = 64;

// public_key_base64: the key's DER SubjectPublicKeyInfo in Base64, as
// `openssl pkey -pubout -outform DER | base64 -w0` prints it.
Result<void> verify_manifest_signature(std::string_view body, std::string_view signature,
                                       std::string_view public_key_base64);

}  // namespace bm::utility

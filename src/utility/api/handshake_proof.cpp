/*
 * Computes the keyed digest a client can recompute from the same token, nonce and port, and checks
 * the form of a nonce separately. The proof function does not call that check itself, so an
 * ill-formed nonce is hashed as it stands.
 */
#include "utility/api/handshake_proof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include <fmt/format.h>

namespace bm::utility {

std::string handshake_proof(std::string_view token, std::string_view nonce, std::uint16_t port) {
  std::string message = fmt::format("{}:{}", nonce, port);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
    std::abort();  // HMAC-SHA256 over memory cannot fail short of a broken crypto library
  }
  std::string hex;
  // Two digits a byte: the 32 bytes of SHA-256 give 64 characters. The padded format keeps a
  // leading zero, so byte 10 becomes "0a".
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool is_valid_nonce(std::string_view nonce) {
  if (nonce.size() < 32 || nonce.size() > 128) return false;
  for (char c : nonce) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace bm::utility

#pragma once
// The handshake proof computed independently of the server's code: HMAC-SHA256 under
// the token of "NONCE:PORT", in lower-case hex.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bm::utility::gui::test {

inline std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

inline std::string expected_proof(std::string_view token, std::string_view nonce, std::uint16_t port) {
  const std::string message = std::string(nonce) + ":" + std::to_string(port);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  return lower_hex(digest, size);
}

}  // namespace bm::utility::gui::test

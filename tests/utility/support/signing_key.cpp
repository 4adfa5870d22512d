/*
 * Makes a fresh Ed25519 key pair in the constructor, keeps the public half as Base64 text and
 * signs messages with the private half. An OpenSSL failure throws std::runtime_error.
 */
#include "utility/support/signing_key.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/base64.h"

namespace bm::utility::test {

struct SigningKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (impl_->key == nullptr) throw std::runtime_error("Ed25519 key generation failed");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself; it is freed once encoded.
  int length = i2d_PUBKEY(impl_->key, &der);
  if (length <= 0) throw std::runtime_error("i2d_PUBKEY failed");
  public_key_base64_ = base64_encode(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
}

// Defined here because unique_ptr can destroy Impl only where the type is complete.
SigningKey::~SigningKey() = default;

std::string SigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 hashes internally, so no digest is named and the message is signed in one call.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  signature.resize(length);
  return signature;
}

}  // namespace bm::utility::test

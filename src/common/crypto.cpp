/*
 * Wraps OpenSSL's EVP interface for random bytes, HKDF-SHA256 key derivation and AES-256-GCM,
 * turning its return codes into Result errors. Sealing and opening share start_cipher, and sealed
 * data is laid out as ciphertext followed by the tag, with the nonce left to the caller to keep.
 * Each operation creates and frees its own context, so calls share no state here beyond OpenSSL's
 * error queue.
 */
#include "common/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include <fmt/format.h>

namespace bm {

namespace {

// Deleters for unique_ptr, so that every early error return still frees the OpenSSL object.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The oldest queued OpenSSL error, or a fallback; the queue is emptied either way.
std::string openssl_error_text(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL gets the key and nonce as bare pointers without lengths, so a short one would be read
// past its end. The sizes have to be checked before start_cipher passes them on.
Result<void> check_key_and_nonce(std::string_view key, std::string_view nonce) {
  if (key.size() != kAes256GcmKeySize) return fail(fmt::format("AES-256-GCM key of {} bytes", key.size()));
  if (nonce.size() != kAesGcmNonceSize) return fail(fmt::format("AES-GCM nonce of {} bytes", nonce.size()));
  return {};
}

// Returns a context ready for data in the chosen direction. When encrypting, the caller must never
// repeat a nonce under the same key: that breaks GCM's secrecy and its authentication.
Result<CipherContext> start_cipher(std::string_view key, std::string_view nonce, bool encrypt) {
  if (auto sizes = check_key_and_nonce(key, nonce); !sizes) return std::unexpected(sizes.error());
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return fail(openssl_error_text("EVP_CIPHER_CTX_new"));
  // The default GCM nonce length is 12 bytes, the size checked above.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce),
                        encrypt ? 1 : 0) != 1) {
    return fail(openssl_error_text("AES-256-GCM initialisation"));
  }
  return context;
}

// The EVP update calls take an int length, so a larger size would be cut by the cast.
Result<void> check_length(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return fail("data too large for one AES-GCM call");
  return {};
}

}  // namespace

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // The size test comes first so that the cast to int is only reached when the count fits. If it
  // fails, the error queue may be empty and the message is then just "RAND_bytes".
  if (count > static_cast<std::size_t>(INT_MAX) || RAND_bytes(bytes_of(bytes), static_cast<int>(count)) != 1) {
    return fail(openssl_error_text("RAND_bytes"));
  }
  return bytes;
}

Result<std::string> random_uuid_v4() {
  auto bytes = random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  auto& b = *bytes;
  // Keeps the low four random bits and sets the high four to the version: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
  }
  return text;
}

// Runs HKDF's extract and expand steps in one derive call. With SHA-256 the output can be at most
// 255 * 32 = 8160 bytes; a longer request fails.
Result<std::string> hkdf_sha256(std::string_view key_material, std::string_view salt,
                                std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return fail(openssl_error_text("HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) return fail(openssl_error_text("EVP_KDF_CTX_new"));

  // A writable array because the parameter constructor takes a non-const char pointer; the size 0
  // below makes it measure the string itself. The const_casts serve the same signature, and these
  // inputs are only read.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key_material.data()),
                                        key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string output(length, '\0');
  if (EVP_KDF_derive(context.get(), bytes_of(output), output.size(), params) != 1) {
    return fail(openssl_error_text("HKDF derivation"));
  }
  return output;
}

Result<std::string> aes_256_gcm_seal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext) {
  if (auto ok = check_length(plaintext); !ok) return std::unexpected(ok.error());
  auto context = start_cipher(key, nonce, true);
  if (!context) return std::unexpected(context.error());

  // Sized for ciphertext and tag together: GCM does not pad, so the ciphertext is exactly as long
  // as the plaintext and the tag starts at plaintext.size().
  std::string sealed(plaintext.size() + kAesGcmTagSize, '\0');
  int length = 0;
  if (EVP_EncryptUpdate(context->get(), bytes_of(sealed), &length, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return fail(openssl_error_text("AES-256-GCM encryption"));
  }
  int final_length = 0;
  // The tag exists only once the final call has succeeded, so the order of these two calls
  // matters.
  if (EVP_EncryptFinal_ex(context->get(), bytes_of(sealed) + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          bytes_of(sealed) + plaintext.size()) != 1) {
    return fail(openssl_error_text("AES-256-GCM encryption"));
  }
  return sealed;
}

Result<std::string> aes_256_gcm_open(std::string_view key, std::string_view nonce,
                                     std::string_view sealed) {
  // Must come before the split below, where the size minus the tag size would otherwise wrap
  // around.
  if (sealed.size() < kAesGcmTagSize) return fail("AES-256-GCM input shorter than its tag");
  if (auto ok = check_length(sealed); !ok) return std::unexpected(ok.error());
  auto context = start_cipher(key, nonce, false);
  if (!context) return std::unexpected(context.error());

  std::string_view ciphertext = sealed.substr(0, sealed.size() - kAesGcmTagSize);
  // Copied because the control call takes a non-const pointer, while sealed is a read-only view.
  std::string tag(sealed.substr(ciphertext.size()));
  std::string plaintext(ciphertext.size(), '\0');
  int length = 0;
  // Decrypts before anything is verified, so the plaintext must not leave this function until the
  // final call has accepted the tag, which has to be set before that call.
  if (EVP_DecryptUpdate(context->get(), bytes_of(plaintext), &length, bytes_of(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(context->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize),
                          tag.data()) != 1) {
    return fail(openssl_error_text("AES-256-GCM decryption"));
  }
  int final_length = 0;
  if (EVP_DecryptFinal_ex(context->get(), bytes_of(plaintext) + length, &final_length) != 1) {
    // A wrong key, a wrong nonce and altered data all end here with the same message. The queue is
    // cleared so that a later failure does not report a leftover error.
    ERR_clear_error();
    return fail("AES-256-GCM authentication failed");
  }
  return plaintext;
}

}  // namespace bm

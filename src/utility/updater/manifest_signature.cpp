/*
 * Checks a detached Ed25519 signature over the manifest bytes with OpenSSL. The public key is
 * decoded and its type confirmed before the signature is looked at, so a bad key is reported as a
 * fault of the build and not of the manifest.
 */
#include "utility/updater/manifest_signature.h"

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/base64.h"

namespace bm::utility {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<void> verify_manifest_signature(std::string_view body, std::string_view signature,
                                       std::string_view public_key_base64) {
  auto der = base64_decode(public_key_base64);
  if (!der || der->empty()) return fail("this build has no valid key to check update manifests with");
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, hence the separate cursor.
  std::unique_ptr<EVP_PKEY, KeyFree> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())));
  // The DER form can carry other key types, such as RSA, so parsing alone does not prove an
  // Ed25519 key.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return fail("this build has no valid key to check update manifests with");

  if (signature.size() != kEd25519SignatureSize) return fail("the manifest signature is not valid");
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  // The digest stays null because Ed25519 does its own hashing; OpenSSL accepts it only through
  // the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("the manifest signature cannot be checked");
  int verified = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(body.data()),
                                  body.size());
  // Compare with 1 exactly: a mismatch gives 0, but other errors can be negative, which a plain
  // truth test would take for success.
  if (verified != 1) return fail("the manifest signature is not valid");
  return {};
}

}  // namespace bm::utility

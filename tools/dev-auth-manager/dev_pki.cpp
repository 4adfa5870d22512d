/*
 * Generates P-256 keys and builds signed X.509 v3 certificates from a CertificateSpec, using
 * OpenSSL. issue_certificate fills in serial, validity, names and public key, then the extensions,
 * and signs last, because the signature covers all of these. Later steps read what earlier ones
 * put into the certificate, so their order matters.
 */
#include "dev_pki.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace bm::dev {
namespace {

Result<void> add_extension(X509& cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return fail(fmt::format("Bad certificate extension {}: {}", value, openssl_error_text()));
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(&cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

void set_time(ASN1_TIME* field, std::chrono::system_clock::time_point when) {
  ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(when));
}

}  // namespace

// Null on failure; the caller has to check.
PkeyPtr generate_ec_key() { return PkeyPtr(EVP_EC_gen("P-256")); }

Result<X509Ptr> issue_certificate(const CertificateSpec& spec, EVP_PKEY& subject_key, std::optional<Issuer> issuer) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  BIGNUM* serial = BN_new();
  // 120 bits are at most 15 bytes, within the 20 octets X.509 allows for a serial number.
  BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  set_time(X509_getm_notBefore(cert.get()), spec.not_before);
  set_time(X509_getm_notAfter(cert.get()), spec.not_after);

  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& entry : spec.subject) {
    // The last argument selects the relative name: 0 starts a new one, -1 adds to the previous
    // one. CN=a followed by O=b with joins_previous gives the single multi-valued name CN=a+O=b.
    if (X509_NAME_add_entry_by_txt(name, entry.field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.value.c_str()), -1, -1,
                                   entry.joins_previous ? -1 : 0) != 1)
      return fail(fmt::format("Bad name attribute {}: {}", entry.field, openssl_error_text()));
  }
  // The name is copied, so for a self-signed certificate the subject has to be complete by now.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(&issuer->cert) : name);
  X509_set_pubkey(cert.get(), &subject_key);

  X509V3_CTX ctx;
  // Extensions take issuer and subject details from this context. The "hash" key identifier below
  // is computed from the certificate's public key, so X509_set_pubkey has to come first.
  X509V3_set_ctx(&ctx, issuer ? const_cast<X509*>(&issuer->cert) : cert.get(), cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions;
  extensions.emplace_back(NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  extensions.emplace_back(NID_key_usage, spec.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                                                    : "critical,digitalSignature,keyEncipherment");
  // Both flags give "serverAuth,clientAuth". With neither, as for the CA, the extension is left
  // out, which leaves the purposes unrestricted.
  std::string purposes = spec.server_auth ? "serverAuth" : "";
  if (spec.client_auth) purposes += purposes.empty() ? "clientAuth" : ",clientAuth";
  if (!purposes.empty()) extensions.emplace_back(NID_ext_key_usage, purposes);
  if (!spec.subject_alt_names.empty()) extensions.emplace_back(NID_subject_alt_name, spec.subject_alt_names);
  extensions.emplace_back(NID_subject_key_identifier, "hash");
  for (const auto& [nid, value] : extensions)
    if (auto added = add_extension(*cert, ctx, nid, value); !added) return std::unexpected(added.error());

  EVP_PKEY& signer = issuer ? issuer->key : subject_key;
  if (X509_sign(cert.get(), &signer, spec.digest) == 0)
    return fail(fmt::format("Cannot sign the certificate: {}", openssl_error_text()));
  return cert;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  RAND_bytes(buffer.data(), static_cast<int>(buffer.size()));
  std::string out;
  // Two digits per byte, with a leading zero where needed: byte 10 gives "0a", and 4 bytes give 8
  // characters.
  for (unsigned char b : buffer) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace bm::dev

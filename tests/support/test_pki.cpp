/*
 * Generates keys and X.509 certificates with OpenSSL and returns them as PEM text. Constructing a
 * TestCa makes a P-256 key and a self-signed certificate; issue() then makes a fresh key, fills in
 * a leaf certificate and signs it with the CA's key. The helpers pass raw OpenSSL handles around,
 * and whoever receives a new key or certificate has to free it. A failed check() throws, so a test
 * stops there instead of going on with a broken certificate.
 */
#include "support/test_pki.h"

#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include <unistd.h>

namespace bm::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::Ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  check(key != nullptr, "key generation");
  return key;
}

// Takes ownership of the BIO and frees it, so callers must not use it afterwards.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL; the text is
  // therefore copied by length, before the BIO is freed.
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string key_pem_text(EVP_PKEY* key, KeyPem form) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (form == KeyPem::Pkcs8) {
    // The null cipher and passphrase leave the key unencrypted.
    check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  } else {
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
    check(ctx != nullptr && OSSL_ENCODER_to_bio(ctx, bio) == 1, "key PEM");
    OSSL_ENCODER_CTX_free(ctx);
  }
  return bio_text(bio);
}

std::string cert_pem_text(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "certificate PEM");
  return bio_text(bio);
}

// The context gives OpenSSL both certificates, because "hash" is computed from the subject's
// public key and "keyid" is taken from the issuer. The subject's key must therefore be set before
// this call.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // Position -1 appends. The certificate stores a copy, so the extension is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_certificate(const std::string& common_name, EVP_PKEY* key, std::chrono::seconds not_before,
                      std::chrono::seconds not_after) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits 16 bytes in DER; otherwise a leading zero byte would
  // be added to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Both times are offsets from now in seconds: -3600 makes the certificate valid since an hour
  // ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(not_after.count()));
  // The certificate takes its own reference, so the caller still has to free the key.
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Freeing null does nothing, so this also cleans up when the TestCa constructor throws half-way.
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key(KeyKind::Ec);
  impl_->cert = new_certificate(common_name, impl_->key, std::chrono::seconds(-3600), std::chrono::hours(24 * 365));
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  add_extension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() depends on this identifier: its "keyid:always" fails when the issuer has none.
  add_extension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions set above.
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "CA signature");
  cert_pem_ = cert_pem_text(impl_->cert);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TestCa::~TestCa() = default;

IssuedCertificate TestCa::issue(const std::string& common_name, const IssueOptions& options) const {
  EVP_PKEY* key = new_key(options.key_kind);
  X509* cert = new_certificate(common_name, key, options.not_before, options.not_after);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  add_extension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, impl_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert, impl_->cert, NID_ext_key_usage, "serverAuth,clientAuth");
  add_extension(cert, impl_->cert, NID_authority_key_identifier, "keyid:always");
  std::string san;
  auto append = [&san](const std::string& entry) { san += (san.empty() ? "" : ",") + entry; };
  for (const auto& name : options.dns_names) append("DNS:" + name);
  for (const auto& address : options.ip_addresses) append("IP:" + address);
  for (const auto& email : options.emails) append("email:" + email);
  if (!san.empty()) add_extension(cert, impl_->cert, NID_subject_alt_name, san);
  check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "certificate signature");
  IssuedCertificate issued{cert_pem_text(cert), key_pem_text(key, options.key_pem)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return issued;
}

std::string make_key_pem(KeyKind kind, KeyPem form) {
  EVP_PKEY* key = new_key(kind);
  std::string text = key_pem_text(key, form);
  EVP_PKEY_free(key);
  return text;
}

std::string write_temp_file(const std::string& name, const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() / "bm-tests";
  std::filesystem::create_directories(dir);
  // The process id keeps test processes running side by side from writing to the same file.
  auto path = dir / (std::to_string(::getpid()) + "-" + name);
  std::ofstream(path) << text;
  return path.string();
}

}  // namespace bm::test

#pragma once
// X.509 certificates, PEM and DER through OpenSSL: the one place where the programs
// turn certificate and key texts into OpenSSL objects and back.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/error.h"

namespace bm {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The text of the oldest error on OpenSSL's queue of this thread (then clears the
// queue), or `fallback` when the queue is empty.
std::string openssl_error_text(std::string_view fallback = "unknown TLS error");

// "-----BEGIN CERTIFICATE-----", Base64 in lines of 64, "-----END CERTIFICATE-----",
// every line ending in a line feed.
std::string der_to_pem(std::span<const std::uint8_t> der);

// The bytes of the first PEM block, whatever its label. Text other than white space
// before or after the block, or a damaged block, is refused. CR LF line ends are read
// like LF.
Result<Bytes> pem_to_der(std::string_view pem);

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// Two-digit hex numbers joined by ':' ("AB:01" or "ab:01").
std::string colon_hex(std::span<const std::uint8_t> bytes, bool upper_case);

Result<X509Ptr> parse_der_certificate(std::span<const std::uint8_t> der);
Bytes certificate_der(const X509& cert);
std::string certificate_pem(const X509& cert);

// Every CERTIFICATE block of the text, in order; other blocks are skipped.
Result<std::vector<X509Ptr>> read_pem_certificates(std::string_view pem);

// The first PEM item of the text as a private key: PKCS#1 RSA, PKCS#8 or SEC1 EC.
// Another first item gives "Unsupported key type", no item "No PEM block found".
Result<PkeyPtr> read_pem_private_key(std::string_view pem);

// The key as unencrypted PKCS#8 PEM text.
std::string private_key_pem(const EVP_PKEY& key);

// The end of the certificate's validity (notAfter).
Result<std::chrono::system_clock::time_point> certificate_not_after(const X509& cert);

// True when the key is the private half of the certificate's public key.
bool private_key_matches(const X509& cert, EVP_PKEY& key);

// True when the bytes are exactly one X.509 certificate.
bool is_parsable_certificate(std::span<const std::uint8_t> der);

}  // namespace bm

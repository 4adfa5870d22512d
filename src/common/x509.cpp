/*
 * Converts certificates and private keys between PEM text, DER bytes and OpenSSL objects. Incoming
 * PEM is split by PemReader and the decoded blocks go to OpenSSL's DER parsers; outgoing PEM is
 * written to a memory BIO and copied out. Failures in reading come back as Result texts, some of
 * them taken from OpenSSL's error queue.
 */
#include "common/x509.h"

#include "common/pem.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace bm {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the bytes are copied out before
// the caller frees the BIO.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The unsigned char parameter matters: isspace is undefined for negative values, which bytes above
// 0x7F can become as plain char. Empty text passes.
bool only_white_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

std::string openssl_error_text(std::string_view fallback) {
  unsigned long err = ERR_get_error();
  // One failed call can queue several errors. The rest are dropped here so that a later failure
  // does not report them as its own.
  ERR_clear_error();
  if (err == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  return text;
}

std::string der_to_pem(std::span<const std::uint8_t> der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size()));
  return drain(bio.get());
}

Result<Bytes> pem_to_der(std::string_view pem) {
  auto start = pem.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || pem.substr(start).rfind("-----BEGIN ", 0) != 0)
    return fail("No PEM block found");
  PemReader reader(pem.substr(start));
  auto block = reader.next();
  if (!block) return fail("Invalid PEM text: " + block.error().message);
  // A BEGIN line was seen above, so a reader that finds no block here means a damaged one, not an
  // absent one.
  if (!*block) return fail("Invalid PEM text: damaged block");
  if (!only_white_space(reader.rest())) return fail("Invalid PEM text: text after the END line");
  if ((*block)->data.empty()) return fail("Invalid PEM text: the block holds no data");
  return std::move((*block)->data);
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string colon_hex(std::span<const std::uint8_t> bytes, bool upper_case) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ':';
    out += upper_case ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
  }
  return out;
}

Result<X509Ptr> parse_der_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(openssl_error_text("not an X.509 certificate"));
  // d2i_X509 moves p past the bytes it used, so a p short of the end means that something follows
  // the certificate.
  if (p != der.data() + der.size()) return fail("Trailing data after the certificate");
  return cert;
}

Bytes certificate_der(const X509& cert) {
  unsigned char* out = nullptr;
  // With out null, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  int length = i2d_X509(&cert, &out);
  if (length <= 0) return {};
  Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

std::string certificate_pem(const X509& cert) { return der_to_pem(certificate_der(cert)); }

Result<std::vector<X509Ptr>> read_pem_certificates(std::string_view pem) {
  PemReader reader(pem);
  std::vector<X509Ptr> certs;
  for (;;) {
    auto block = reader.next();
    if (!block) return fail("Invalid PEM text: " + block.error().message);
    // The end of the text returns what was gathered, so a text without certificates gives an empty
    // list and no error. A single unreadable certificate, by contrast, fails the whole call.
    if (!*block) return certs;
    if ((*block)->label != "CERTIFICATE") continue;
    auto cert = parse_der_certificate((*block)->data);
    if (!cert) return std::unexpected(cert.error());
    certs.push_back(std::move(*cert));
  }
}

Result<PkeyPtr> read_pem_private_key(std::string_view pem) {
  PemReader reader(pem);
  auto block = reader.next();
  if (!block) return fail("Invalid PEM text: " + block.error().message);
  if (!*block) return fail("No PEM block found");
  auto form = private_key_form((*block)->label);
  if (!form) return fail("Unsupported key type");
  Der& der = (*block)->data;
  const unsigned char* p = der.data();
  auto size = static_cast<long>(der.size());
  // PKCS#8 names its algorithm inside the data, so OpenSSL can find the type itself. The other
  // forms do not, so the type follows from the form read off the label.
  PkeyPtr key(*form == PrivateKey::Form::Pkcs8 ? d2i_AutoPrivateKey(nullptr, &p, size)
              : d2i_PrivateKey(*form == PrivateKey::Form::Pkcs1Rsa ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &p, size));
  // The decoded key bytes are wiped before the result is looked at, so the failure path clears
  // this buffer too.
  OPENSSL_cleanse(der.data(), der.size());
  if (!key) return fail(openssl_error_text("unreadable private key"));
  return key;
}

std::string private_key_pem(const EVP_PKEY& key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr);
  return drain(bio.get());
}

Result<std::chrono::system_clock::time_point> certificate_not_after(const X509& cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(&cert), &tm) != 1) return fail("Unreadable notAfter: " + openssl_error_text());
  // notAfter is in UTC, and timegm reads the fields as UTC; mktime would shift them by the local
  // time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

bool private_key_matches(const X509& cert, EVP_PKEY& key) {
  // OpenSSL's check takes a non-const certificate but does not change it.
  return X509_check_private_key(const_cast<X509*>(&cert), &key) == 1;
}

bool is_parsable_certificate(std::span<const std::uint8_t> der) { return parse_der_certificate(der).has_value(); }

}  // namespace bm

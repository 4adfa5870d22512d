/*
 * Parses a DER certificate with GnuTLS on each call and collects the DNS entries of its subject
 * alternative names by index until the library reports no more. A certificate that cannot be
 * parsed gives an empty list.
 */
#include "quic/certificate_names.h"

#include <memory>

#include <gnutls/x509.h>

namespace bm::quic {
namespace {

struct CertificateDeleter {
  void operator()(gnutls_x509_crt_int* cert) const { gnutls_x509_crt_deinit(cert); }
};
using CertificatePtr = std::unique_ptr<gnutls_x509_crt_int, CertificateDeleter>;

CertificatePtr import_der(std::span<const std::uint8_t> der) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return nullptr;
  // Owned before the import, so the early return below frees the handle.
  CertificatePtr cert(raw);
  gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
  if (gnutls_x509_crt_import(cert.get(), &datum, GNUTLS_X509_FMT_DER) < 0) return nullptr;
  return cert;
}

}  // namespace

std::vector<std::string> certificate_dns_names(std::span<const std::uint8_t> der) {
  std::vector<std::string> names;
  auto cert = import_der(der);
  if (!cert) return names;
  std::string name(256, '\0');
  for (unsigned int index = 0;; ++index) {
    // size goes in as the capacity and comes back as the name's length, so it is reset for each
    // index.
    std::size_t size = name.size();
    int type = gnutls_x509_crt_get_subject_alt_name(cert.get(), index, name.data(), &size, nullptr);
    if (type == GNUTLS_E_SHORT_MEMORY_BUFFER) {
      name.resize(size + 1);
      size = name.size();
      type = gnutls_x509_crt_get_subject_alt_name(cert.get(), index, name.data(), &size, nullptr);
    }
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    // A name of a kind the library cannot show is skipped, not taken as the end.
    if (type == GNUTLS_SAN_DNSNAME) names.emplace_back(name.data(), size);
  }
  return names;
}

}  // namespace bm::quic

/*
 * Reads DNS names and validity times from a DER certificate and keeps them in a process-wide map
 * keyed by the certificate's bytes. certificate_facts looks there first, parses with GnuTLS on a
 * miss and stores the result; certificate_dns_names goes through it and copies the names out. One
 * mutex guards the map, held for the lookup and the insertion but not for the parsing.
 */
#include "quic/certificate_facts.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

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
  CertificatePtr cert(raw);
  gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
  // cert already owns the handle, so a failed import still frees it.
  if (gnutls_x509_crt_import(cert.get(), &datum, GNUTLS_X509_FMT_DER) < 0) return nullptr;
  return cert;
}

std::vector<std::string> dns_names(gnutls_x509_crt_t cert) {
  std::vector<std::string> names;
  std::string name(256, '\0');
  for (unsigned int index = 0;; ++index) {
    std::size_t size = name.size();
    int type = gnutls_x509_crt_get_subject_alt_name(cert, index, name.data(), &size, nullptr);
    if (type == GNUTLS_E_SHORT_MEMORY_BUFFER) {
      // size now holds the length the library needs: for 300 the buffer grows to 301 and the same
      // index is read again. It stays that large for later names.
      name.resize(size + 1);
      size = name.size();
      type = gnutls_x509_crt_get_subject_alt_name(cert, index, name.data(), &size, nullptr);
    }
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    // A name of a kind the library cannot show is skipped, not taken as the end.
    if (type == GNUTLS_SAN_DNSNAME) names.emplace_back(name.data(), size);
  }
  return names;
}

std::shared_ptr<const CertificateFacts> read_facts(std::span<const std::uint8_t> der) {
  auto cert = import_der(der);
  if (!cert) return nullptr;
  return std::make_shared<const CertificateFacts>(CertificateFacts{dns_names(cert.get()),
                                                                   gnutls_x509_crt_get_activation_time(cert.get()),
                                                                   gnutls_x509_crt_get_expiration_time(cert.get())});
}

// Looked up by the certificate's bytes without copying them.
struct BytesHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
};

// Past this many certificates the kept facts start afresh: an end talks to few peers.
constexpr std::size_t kMaxKept = 1024;

}  // namespace

std::shared_ptr<const CertificateFacts> certificate_facts(std::span<const std::uint8_t> der) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const CertificateFacts>, BytesHash, std::equal_to<>> kept;
  std::string_view bytes(reinterpret_cast<const char*>(der.data()), der.size());
  {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(bytes); it != kept.end()) return it->second;
  }
  // Read outside the lock: connections on other threads need not wait for it.
  auto facts = read_facts(der);
  // A failure is not kept, so the same bytes are parsed again next time.
  if (!facts) return nullptr;
  std::lock_guard lock(mutex);
  // Callers holding facts keep them: clearing drops only the map's own shared_ptr.
  if (kept.size() >= kMaxKept) kept.clear();
  // Another thread may have stored the same certificate meanwhile; try_emplace then keeps that
  // entry, and this call returns its own equal copy.
  kept.try_emplace(std::string(bytes), facts);
  return facts;
}

std::vector<std::string> certificate_dns_names(std::span<const std::uint8_t> der) {
  auto facts = certificate_facts(der);
  return facts ? facts->dns_names : std::vector<std::string>{};
}

}  // namespace bm::quic

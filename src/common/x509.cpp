#include "common/x509.h"

#include <memory>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace bm {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse(const Der& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate mean the block is not one certificate.
  if (cert != nullptr && p != der.data() + der.size()) {
    X509_free(cert);
    cert = nullptr;
  }
  return X509Ptr(cert, &X509_free);
}

}  // namespace

bool is_parsable_certificate(const Der& der) { return parse(der) != nullptr; }

std::vector<std::string> certificate_dns_names(const Der& der) {
  std::vector<std::string> names;
  auto cert = parse(der);
  if (!cert) return names;
  auto* general_names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (general_names == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general_names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general_names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<std::size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(general_names);
  return names;
}

}  // namespace bm

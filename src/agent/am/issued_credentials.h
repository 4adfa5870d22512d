#pragma once
// Checks of what the Authorization Manager issues (end UUID, certificate and key, CA
// certificates) before any of it is stored, so the store never holds credentials the
// agent cannot use.
#include <string_view>

#include "common/error.h"
#include "common/x509.h"

namespace bm::agent {

// 8-4-4-4-12 hexadecimal digits: the form of an end UUID, which later names files,
// DNS labels and certificate names.
bool is_uuid_text(std::string_view text);

// The first certificate of the PEM text; "no certificate" when it holds none.
Result<X509Ptr> first_certificate(std::string_view pem);

// The issued certificate, once it reads and the key reads and belongs to it.
Result<X509Ptr> check_issued_pair(std::string_view cert_pem, std::string_view key_pem);

// At least one certificate, and every certificate block reads.
Result<void> check_ca_certificates(std::string_view pem);

}  // namespace bm::agent

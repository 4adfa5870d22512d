#pragma once
// X.509 certificate facts read with OpenSSL, the project's one certificate parser.
#include <string>
#include <vector>

#include "common/pem.h"

namespace bm {

// True when the DER text parses as an X.509 certificate.
bool is_parsable_certificate(const Der& der);

// The DNS names of the certificate's subject alternative names, in order; other kinds
// of names are left out. A certificate that does not parse, or has no readable
// extension, gives an empty list.
std::vector<std::string> certificate_dns_names(const Der& der);

}  // namespace bm

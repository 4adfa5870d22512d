/*
 * Reads the platform's trusted roots and fills a TLS context's certificate store from them.
 */
#include "agent/am/system_trust.h"

#include <fmt/format.h>

#include "common/x509.h"

namespace bm::agent {

Result<platform::SystemTrustRoots> read_system_trust(platform::CommandRunner& runner) {
  auto roots = platform::system_trust_roots(runner);
  if (!roots) return fail(fmt::format("Cannot read the system's trusted certificates: {}", roots.error().message));
  return roots;
}

Result<void> trust_system_roots(SSL_CTX* ctx, const platform::SystemTrustRoots& roots) {
  // The default paths and the listed certificates add to each other; roots may bring both.
  if (roots.default_paths && SSL_CTX_set_default_verify_paths(ctx) != 1)
    return fail("Cannot load the system's trusted certificates");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const Der& der : roots.certificates) {
    auto certificate = parse_der_certificate(der);
    // The store takes its own reference, so the parsed certificate may be released after each
    // pass.
    if (certificate) (void)X509_STORE_add_cert(store, certificate->get());
  }
  return {};
}

}  // namespace bm::agent

/*
 * Collects the trust roots of macOS by having the security tool print the certificates of two
 * keychains as PEM and keeping those that can act as anchors. The runner's output flows straight
 * into the parser, and the result turns the default paths off.
 */
#include "platform/macos/keychain_commands.h"

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include "common/x509.h"

namespace bm::platform {

std::vector<std::string> keychain_certificates_argv() {
  return {"/usr/bin/security", "find-certificate", "-a", "-p", kSystemRootsKeychain, kSystemKeychain};
}

std::vector<Der> parse_keychain_anchors(std::string_view pem_text) {
  std::vector<Der> anchors;
  PemReader reader(pem_text);
  for (;;) {
    auto block = reader.next();
    // A read error and the end of the text both stop the loop, and the anchors found so far are
    // kept.
    if (!block || !*block) break;
    if ((*block)->label != "CERTIFICATE") continue;
    auto certificate = parse_der_certificate((*block)->data);
    // One certificate that doesn't parse is skipped without losing the rest.
    if (!certificate) continue;
    X509* cert = certificate->get();
    const bool self_signed = (X509_get_extension_flags(cert) & EXFLAG_SS) != 0;
    // Intermediates and self-signed certificates that are not a CA are left out.
    if (self_signed && X509_check_ca(cert) != 0) anchors.push_back(std::move((*block)->data));
  }
  return anchors;
}

Result<SystemTrustRoots> keychain_trust_roots(CommandRunner& runner) {
  auto output = runner.run(keychain_certificates_argv());
  if (!output) return fail(fmt::format("Failed to run security: {}", output.error().message));
  if (output->exit_code != 0)
    return fail(fmt::format("security find-certificate failed with exit code {}: {}", output->exit_code,
                            output->standard_error));
  return SystemTrustRoots{.default_paths = false, .certificates = parse_keychain_anchors(output->standard_output)};
}

}  // namespace bm::platform

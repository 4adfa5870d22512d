#pragma once
// The security command that prints the certificates of the system keychains as PEM, and
// the reading of the trust anchors among them.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/pem.h"
#include "platform/command_runner.h"
#include "platform/system_trust.h"

namespace bm::platform {

// Apple's roots, and the certificates an administrator or device management installed.
inline constexpr const char* kSystemRootsKeychain = "/System/Library/Keychains/SystemRootCertificates.keychain";
inline constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";

std::vector<std::string> keychain_certificates_argv();

// The self-signed CA certificates of the PEM text, in order: a chain must end at one of
// them. Leaf and intermediate certificates are left out, as are certificates that do not
// read; a damaged PEM block ends the reading (what came before it is kept).
std::vector<Der> parse_keychain_anchors(std::string_view pem_text);

// Runs the command through the runner and reads its anchors. A failure to start it, or
// an exit status other than 0, fails with its text.
Result<SystemTrustRoots> keychain_trust_roots(CommandRunner& runner);

}  // namespace bm::platform

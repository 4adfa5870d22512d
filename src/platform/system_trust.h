#pragma once
// The roots the operating system trusts for TLS servers, for a TLS client that checks a
// server without a pinned certificate. Linux: OpenSSL's default verify paths (the
// distribution's CA bundle; SSL_CERT_FILE and SSL_CERT_DIR apply). macOS: OpenSSL's
// paths there know nothing of the keychains, so the anchors of the system keychains
// (Apple's roots and those an administrator or device management installed) are read
// and handed over as certificates (macos/).
#include <vector>

#include "common/error.h"
#include "common/pem.h"
#include "platform/command_runner.h"

namespace bm::platform {

struct SystemTrustRoots {
  bool default_paths = false;  // load OpenSSL's default verify paths
  std::vector<Der> certificates;  // and trust these
};

Result<SystemTrustRoots> system_trust_roots(CommandRunner& runner);

}  // namespace bm::platform

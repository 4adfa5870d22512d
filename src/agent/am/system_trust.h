#pragma once
// The operating system's trust for the Authorization Manager's TLS clients that pin no
// certificate: the platform says where it lies (OpenSSL's default paths, or the
// certificates of the macOS keychains), and a client's store is filled from that.
#include <openssl/ssl.h>

#include "common/error.h"
#include "platform/command_runner.h"
#include "platform/system_trust.h"

namespace bm::agent {

// The system's roots, read through the runner.
Result<platform::SystemTrustRoots> read_system_trust(platform::CommandRunner& runner = platform::system_command_runner());

// Puts the roots into the context's store. A certificate the store refuses is skipped;
// default paths that cannot be loaded fail.
Result<void> trust_system_roots(SSL_CTX* ctx, const platform::SystemTrustRoots& roots);

}  // namespace bm::agent

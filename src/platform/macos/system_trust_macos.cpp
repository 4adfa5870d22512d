/*
 * Takes the trust roots of macOS from its keychains, passing any failure on unchanged.
 */
#ifdef __APPLE__
#include "platform/macos/keychain_commands.h"
#include "platform/system_trust.h"

namespace bm::platform {

Result<SystemTrustRoots> system_trust_roots(CommandRunner& runner) { return keychain_trust_roots(runner); }

}  // namespace bm::platform
#endif  // __APPLE__

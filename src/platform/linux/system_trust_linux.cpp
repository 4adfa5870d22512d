/*
 * Answers with the default_paths flag alone; the runner is not used.
 */
#include "platform/system_trust.h"

namespace bm::platform {

Result<SystemTrustRoots> system_trust_roots(CommandRunner&) { return SystemTrustRoots{.default_paths = true}; }

}  // namespace bm::platform

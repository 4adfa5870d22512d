/*
 * Tells callers that on macOS the daemon watches for app removal.
 */
#include "platform/app_removal.h"

namespace bm::platform {

bool daemon_watches_app_removal() { return true; }

}  // namespace bm::platform

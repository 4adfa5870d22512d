/*
 * Answers no on Linux, where removal is the package manager's work.
 */
#include "platform/app_removal.h"

namespace bm::platform {

bool daemon_watches_app_removal() { return false; }

}  // namespace bm::platform

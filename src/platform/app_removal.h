#pragma once
// Who stops the daemon when the product is removed. A macOS application is deleted as a
// folder, and only the daemon itself can notice that and remove its job; a Linux
// package is removed by the package manager, whose maintainer scripts stop and disable
// the service first, so the daemon has nothing to watch.
namespace bm::platform {

bool daemon_watches_app_removal();

}  // namespace bm::platform

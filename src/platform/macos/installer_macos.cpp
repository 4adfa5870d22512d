/*
 * Fixes the macOS answers for updates: installer command, platform key and no prompt end.
 */
#include "platform/installer.h"

namespace bm::platform {

std::vector<std::string> system_installer_argv(const std::string& package) { return macos_installer_argv(package); }

std::string_view update_platform_key() { return "macos"; }

bool installer_ends_promptly() { return false; }

}  // namespace bm::platform

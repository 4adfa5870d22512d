/*
 * Ties the installer interface to dpkg and to the manifest key "linux".
 */
#include "platform/installer.h"

namespace bm::platform {

std::vector<std::string> system_installer_argv(const std::string& package) { return debian_installer_argv(package); }

std::string_view update_platform_key() { return "linux"; }

bool installer_ends_promptly() { return true; }

}  // namespace bm::platform

/*
 * Builds the installer command lines as separate arguments, so a package path with spaces needs no
 * quoting.
 */
#include "platform/installer.h"

namespace bm::platform {

std::vector<std::string> macos_installer_argv(const std::string& package) {
  return {"/usr/sbin/installer", "-pkg", package, "-target", "/"};
}

std::vector<std::string> debian_installer_argv(const std::string& package) {
  return {"/usr/bin/dpkg", "--install", package};
}

}  // namespace bm::platform

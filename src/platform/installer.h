#pragma once
// The system's package installer, which the updater starts on a verified package, and
// the key under which the update manifest lists this system's packages.
#include <string>
#include <string_view>
#include <vector>

namespace bm::platform {

// macOS: /usr/sbin/installer -pkg P -target /
std::vector<std::string> macos_installer_argv(const std::string& package);
// Debian: /usr/bin/dpkg --install P
std::vector<std::string> debian_installer_argv(const std::string& package);

// The argv and manifest key of the system this program was built for.
std::vector<std::string> system_installer_argv(const std::string& package);
// dpkg ends within moments; the macOS installer runs on long after it was started.
bool installer_ends_promptly();
std::string_view update_platform_key();

}  // namespace bm::platform

#pragma once
// Everything the updater is built with: where it looks, whom it trusts and how it
// installs. The program's own values are fixed when it is built (build_update_settings);
// tests hand the updater values of their own.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bm::utility {

struct UpdateSettings {
  std::string update_host;
  std::string public_key_base64;      // Ed25519, DER SubjectPublicKeyInfo in Base64
  std::optional<std::string> ca_file;  // nullopt: the system's trust store
  std::string current_version;
  std::string platform_key;
  std::filesystem::path updates_dir;
  // The system installer's argv for a downloaded package.
  std::function<std::vector<std::string>(const std::string& package)> installer_argv;
  // An installer that ends within moments (dpkg) is waited for, so that its outcome and
  // the reason it gives come with the reply; one that runs on long after it starts (the
  // macOS installer) is followed on a thread of its own.
  bool wait_for_installer = false;
  std::chrono::milliseconds installer_time_limit{std::chrono::minutes(10)};
  std::size_t manifest_size_limit = 262'144;
  std::chrono::milliseconds manifest_time_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds download_pause_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(15)};
};

// The values this program was built with.
const UpdateSettings& build_update_settings();

}  // namespace bm::utility

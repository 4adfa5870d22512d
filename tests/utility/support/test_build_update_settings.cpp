// The updater settings of the utility's test build: the product's update host, but a CA
// and a signing key that the tests make and leave in a directory of the build tree,
// and the fake installer. Only test programs link this file.
#include <fstream>
#include <sstream>

#include "platform/installer.h"
#include "shared/product_paths.h"
#include "shared/version.h"
#include "utility/updater/update_settings.h"
#include "utility/updater/updater.h"

namespace bm::utility {

const UpdateSettings& build_update_settings() {
  static const UpdateSettings settings = [] {
    UpdateSettings s;
    s.update_host = BM_UPDATE_HOST;
    std::ifstream key(BM_TEST_TRUST_DIR "/signing.pub");
    std::getline(key, s.public_key_base64);
    s.ca_file = BM_TEST_TRUST_DIR "/ca.pem";
    s.current_version = std::string(shared::kVersion);
    s.platform_key = "linux";
    s.updates_dir = std::filesystem::path(shared::kHomeDirectory) / "updates";
    s.installer_argv = [](const std::string& package) {
      return std::vector<std::string>{BM_SOURCE_DIR "/tests/utility/fake_installer.sh", "--install", package};
    };
    s.wait_for_installer = platform::installer_ends_promptly();
    return s;
  }();
  return settings;
}

Updater& process_updater() {
  static Updater updater(build_update_settings());
  return updater;
}

}  // namespace bm::utility

/*
 * Gathers compile-time values, product paths and platform installer hooks into one settings object
 * and builds the process-wide updater from it. Both are function-local statics: they are made on
 * first use, once even if threads race, and later calls return the same objects.
 */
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
    s.public_key_base64 = BM_UPDATE_PUBLIC_KEY;
    s.current_version = std::string(shared::kVersion);
    s.platform_key = std::string(platform::update_platform_key());
    s.updates_dir = std::filesystem::path(shared::kHomeDirectory) / "updates";
    s.installer_argv = platform::system_installer_argv;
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

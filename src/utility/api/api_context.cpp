/*
 * Each call joins a fixed file name to home_directory as it then stands; nothing here checks that
 * the file exists.
 */
#include "utility/api/api_context.h"

#include "shared/product_paths.h"

namespace bm::utility {

std::filesystem::path ApiContext::config_path() const { return home_directory / shared::kConfigFileName; }

std::filesystem::path ApiContext::registration_path() const {
  return home_directory / shared::kRegistrationFileName;
}

std::filesystem::path ApiContext::eula_marker_path() const { return home_directory / ".eula_accepted"; }

}  // namespace bm::utility

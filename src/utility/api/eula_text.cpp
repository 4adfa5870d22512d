// The licence agreement is built with the web UI, which lists the third-party packages of
// every program; it travels in the asset table as licence-agreement.txt.
#include "utility/api/asset_table.h"
#include "utility/api/licence_routes.h"

namespace bm::utility {

std::string_view eula_text() {
  const FrontendAsset* asset = FrontendAssets::get("licence-agreement.txt");
  return asset ? asset->contents : std::string_view();
}

}  // namespace bm::utility

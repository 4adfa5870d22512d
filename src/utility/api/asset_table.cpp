/*
 * Finds assets by name and derives a media type from a name's extension. The lookup is a binary
 * search, so the table must be sorted by name in ascending order.
 */
#include "utility/api/asset_table.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace bm::utility {

const FrontendAsset* find_asset(std::span<const FrontendAsset> table, std::string_view path) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const FrontendAsset& entry, const std::string& key) { return entry.name < key; });
  // lower_bound() gives the first name not less than the key, which may be a different asset or
  // the end.
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash is part of a directory: "a.b/c" has its dot at 1 and slash at 3,
  // so no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  // tolower() is undefined for most negative values, hence the unsigned char; "PNG" becomes "png".
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "html") return "text/html";
  if (extension == "js") return "text/javascript";
  if (extension == "wasm") return "application/wasm";
  if (extension == "css") return "text/css";
  if (extension == "png") return "image/png";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "woff2") return "font/woff2";
  if (extension == "woff") return "font/woff";
  if (extension == "json") return "application/json";
  if (extension == "ico") return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace bm::utility

/*
 * Decides from a manifest's text whether there is a newer release for this platform, and returns
 * its download details. The product is looked up first, then versions are compared, then the
 * package is picked by platform key. Having nothing to offer is a success without an update, while
 * bad data is an error. Package fields are checked only once a newer version and a matching
 * package are found.
 */
#include "utility/updater/manifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "utility/updater/manifest_records.h"
#include "utility/updater/version_number.h"

namespace bm::utility {
namespace {

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

Result<void> validate_package_url(std::string_view url, std::string_view update_host) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return fail("the installer URL is not HTTPS");
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority != update_host) return fail(fmt::format("the installer URL is not on {}", update_host));
  return {};
}

Result<CheckResult> select_update(std::string_view body, std::string_view current_version,
                                  std::string_view platform_key, std::string_view update_host) {
  auto manifest = read_manifest(body);
  if (!manifest) return fail(fmt::format("the manifest cannot be parsed: {}", manifest.error().message));
  if (manifest->format != 1) return fail(fmt::format("unsupported manifest format {}", manifest->format));

  auto release = manifest->products.find(std::string(kProductKey));
  if (release == manifest->products.end()) return CheckResult{};
  const ProductReleaseRecord& product = release->second;
  auto latest = parse_version(product.version);
  if (!latest) return fail(fmt::format("the manifest has an invalid version '{}'", product.version));

  CheckResult result{product.version, std::nullopt};
  auto current = parse_version(current_version);
  // An equal, older or unreadable current version gives no update, but the result still carries
  // the latest version.
  if (!current || !(*latest > *current)) return result;
  auto package = product.packages.find(std::string(platform_key));
  if (package == product.packages.end()) return result;

  const PackageRecord& p = package->second;
  if (auto valid = validate_package_url(p.url, update_host); !valid) return std::unexpected(valid.error());
  if (!is_sha256_text(p.sha256)) return fail("the manifest has an invalid SHA-256");
  if (p.size < 1 || p.size > kMaxInstallerSize) return fail("the manifest has an invalid installer size");

  std::optional<std::string> notes_url;
  // A notes URL that fails the check is dropped and the update is still offered, since installing
  // does not depend on it.
  if (product.notes_url && validate_package_url(*product.notes_url, update_host)) notes_url = product.notes_url;
  result.update = AvailableUpdate{product.version, p.url, p.sha256, p.size, std::move(notes_url), product.security};
  return result;
}

}  // namespace bm::utility

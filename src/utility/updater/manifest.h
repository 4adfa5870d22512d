#pragma once
// The update manifest and the pure decision on what it offers this end: the format,
// the product's release, the version rule and the package's URL, digest and size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::utility {

struct AvailableUpdate {
  std::string version;  // as written in the manifest
  std::string url;
  std::string sha256;  // as written (either case)
  std::uint64_t size = 0;
  std::optional<std::string> notes_url;  // only when it passes the URL rule
  bool security = false;
};

struct CheckResult {
  std::optional<std::string> latest_version;  // absent when the manifest has no entry for the product
  std::optional<AvailableUpdate> update;
};

inline constexpr std::string_view kProductKey = "end";
inline constexpr std::uint64_t kMaxInstallerSize = 1024ull * 1024 * 1024;

// Refuses anything but "https://" followed by exactly `update_host` as the authority.
Result<void> validate_package_url(std::string_view url, std::string_view update_host);

// Reads the manifest body and decides whether it offers an update newer than
// current_version for platform_key. Every failure is one message text.
Result<CheckResult> select_update(std::string_view body, std::string_view current_version,
                                  std::string_view platform_key, std::string_view update_host);

}  // namespace bm::utility

#pragma once
// The web UI's files, carried inside the executable: a table sorted by name in byte
// order, generated at build time from the UI's build output, searched by bisection.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bm::utility {

struct FrontendAsset {
  std::string_view name;  // relative to the build output, "/" as separator
  std::optional<std::uint64_t> modified;  // Unix seconds
  std::optional<std::uint64_t> created;
  std::array<std::uint8_t, 32> sha256;
  std::string_view contents;  // in the executable's read-only data
};

// The entry named exactly `path` once every "\" is read as "/", or nullptr. `table`
// must be sorted by name.
const FrontendAsset* find_asset(std::span<const FrontendAsset> table, std::string_view path);

// The Content-Type for a file name's extension (compared without regard to case).
std::string_view content_type_for(std::string_view name);

struct FrontendAssets {
  static std::span<const FrontendAsset> entries();
  static const FrontendAsset* get(std::string_view path) { return find_asset(entries(), path); }
};

}  // namespace bm::utility

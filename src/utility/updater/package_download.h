#pragma once
// Downloads an offered installer package into the updates directory, checking its
// size and SHA-256 while it arrives. The package appears under its final name only
// once it is complete and verified; a failed download leaves nothing behind.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/error.h"
#include "utility/updater/manifest.h"
#include "utility/updater/update_settings.h"

namespace bm::utility {

// Told the bytes received so far and the size expected, after every piece.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t size)>;

Result<std::filesystem::path> download_package(const AvailableUpdate& update, const UpdateSettings& settings,
                                               const DownloadProgress& progress = {});

}  // namespace bm::utility

#pragma once
// Reads a whole file as bytes.
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace bm {

// The file's content; the error is the system's text (a missing file, a directory, ...).
Result<std::string> read_whole_file(const std::filesystem::path& path);

// For files that others can plant or replace (stores, caches, configuration): only a
// regular file is read, never through a symlink, never waiting on a FIFO or device, and
// never more than max_bytes, so a hostile file cannot block the reader or exhaust memory.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace bm

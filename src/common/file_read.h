#pragma once
// Reads a whole file as bytes.
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace bm {

// The file's content; the error is the system's text (a missing file, a directory, ...).
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The content of a regular file of at most max_bytes, for files that others may have
// put in place: a symbolic link, a FIFO (never waited for), a device or anything larger
// is refused with an error.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace bm

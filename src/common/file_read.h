#pragma once
// Reads a whole file as bytes.
#include <filesystem>
#include <string>

#include "common/error.h"

namespace bm {

// The file's content; the error is the system's text (a missing file, a directory, ...).
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace bm

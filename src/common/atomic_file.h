#pragma once
// Replaces a file whole, so a reader (or a crash) never sees it half-written: the new
// content goes to a temporary file in the same directory, is flushed to disk and then
// renamed over the old file, and the directory entry is flushed too.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace bm {

// The file gets exactly `mode`, whatever the process's umask. On failure the old file
// is left as it was and the temporary file is removed; the error is the system's text.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode);

}  // namespace bm

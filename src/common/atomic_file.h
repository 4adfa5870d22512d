#pragma once
// Replaces a file whole, so a reader (or a crash) never sees it half-written: the new
// content goes to a temporary file in the same directory, is flushed to disk and then
// renamed over the old file, and the directory entry is flushed too. Where the file
// system allows, the temporary file has no name until its content is complete, so a
// writer killed mid-write leaves nothing behind.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace bm {

struct FileOwner {
  uid_t user;
  gid_t group;
};

// The file gets exactly `mode`, whatever the process's umask, and `owner` when given (a
// replaced file keeps its owner only this way). On failure the old file is left as it
// was and the temporary file is removed; the error is the system's text.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode, const std::optional<FileOwner>& owner = std::nullopt);

// Whether a later write_file_atomically of up to `reserve_bytes` can succeed: the path
// is absent or a regular file, and a temporary file of that size can be written and
// flushed beside it. Nothing is left behind.
Result<void> check_file_replaceable(const std::filesystem::path& path, std::size_t reserve_bytes);

// Removes temporary files of write_file_atomically for this path (".{name}.tmp-XXXXXX")
// that a killed writer left and that are older than `min_age`; younger ones may belong
// to a writer that is still running.
void remove_stale_temporaries(const std::filesystem::path& path,
                              std::chrono::seconds min_age = std::chrono::seconds(60));

}  // namespace bm

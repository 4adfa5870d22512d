/*
 * Downloads a package under a temporary dotted name and renames it once its size and digest match
 * the manifest. download_package checks the URL, opens the updates directory and creates the
 * partial file; receive then streams the body through a sink that counts, hashes and writes each
 * piece. Both names are resolved against the directory's open handle, so they stay in the
 * directory that was checked even if its path changes meanwhile.
 */
#include "utility/updater/package_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/http_status.h"
#include "common/sha256_stream.h"
#include "utility/updater/https_fetch.h"
#include "utility/updater/package_file.h"
#include "utility/updater/manifest_fetch.h"

namespace bm::utility {
namespace {

// The partial download's name; final names never begin with a dot.
std::string partial_name(const std::string& name) { return "." + name + ".part"; }

// Loops because write may take just part of the bytes; a call interrupted by a signal is repeated
// with nothing lost.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("failed to write the installer: {}", os_error_text(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Streams the body into fd, checking the size as it goes and the digest at the end.
Result<void> receive(const AvailableUpdate& update, const UpdateSettings& settings, int fd,
                     const DownloadProgress& progress) {
  std::uint64_t total = 0;
  Sha256Stream digest;
  // The sink can answer only true or false, so the reason for stopping is left here for the
  // sink_stopped case.
  std::optional<Error> stop;
  auto sink = [&](std::string_view piece) {
    total += piece.size();
    // Checked before writing, so the file cannot outgrow the stated size. With a size of 100 and
    // pieces of 60 and 50 bytes, the total of 110 stops the transfer with 60 bytes on disk.
    if (total > update.size) {
      stop = Error{"the installer is larger than the manifest says"};
      return false;
    }
    digest.update(piece);
    if (auto written = write_all(fd, piece); !written) {
      stop = written.error();
      return false;
    }
    if (progress) progress(total, update.size);
    return true;
  };
  // No limit on the whole exchange, since a large package may take long on a slow line; only a
  // pause between bytes ends it.
  FetchOutcome got = https_get(updater_client_settings(settings), update.url,
                               FetchLimits{std::nullopt, settings.download_pause_limit}, sink);
  using End = FetchOutcome::End;
  switch (got.end) {
    case End::complete: break;
    // Each path on which the sink returns false has set stop first.
    case End::sink_stopped: return std::unexpected(*stop);
    case End::refused_status:
      return fail(fmt::format("the installer download returned {}", http_status_text(got.status)));
    case End::stalled: return fail("the installer download stalled");
    case End::timed_out:
    case End::failed:
      if (got.client_failed) return fail(fmt::format("failed to build the HTTP client: {}", got.error));
      if (!got.head_received) return fail(fmt::format("failed to download the installer: {}", got.error));
      return fail(fmt::format("the installer download failed: {}", got.error));
  }
  // A larger total was stopped in the sink, so a difference here means too few bytes.
  if (total != update.size) return fail("the installer is smaller than the manifest says");
  if (digest.finish_hex() != lower(update.sha256))
    return fail("the installer does not match the SHA-256 in the manifest");
  // Flushed before the caller renames, so that the final name does not come to stand for data that
  // a crash could still lose.
  if (::fsync(fd) != 0) return fail(fmt::format("failed to write the installer: {}", os_error_text(errno)));
  return {};
}

}  // namespace

Result<std::filesystem::path> download_package(const AvailableUpdate& update, const UpdateSettings& settings,
                                               const DownloadProgress& progress) {
  // Comes before anything is created on disk or requested from the network.
  if (auto valid = validate_package_url(update.url, settings.update_host); !valid)
    return std::unexpected(valid.error());
  auto dir = UpdatesDirectory::open(settings.updates_dir);
  if (!dir) return std::unexpected(dir.error());

  const std::string name = package_file_name(update.url);
  // package_file_name strips leading dots, so this name cannot equal a final one: `a.pkg` is
  // received as `.a.pkg.part`.
  const std::string partial = partial_name(name);
  const std::filesystem::path final_path = dir->path() / name;
  ::unlinkat(dir->fd(), partial.c_str(), 0);  // left by a process that ended mid-download
  // O_EXCL makes the call fail if the name exists again after the unlink, so the bytes go into a
  // newly created file.
  int fd = ::openat(dir->fd(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(fmt::format("failed to create {}: {}", (dir->path() / partial).string(), os_error_text(errno)));

  auto received = receive(update, settings, fd, progress);
  ::close(fd);
  // The rename replaces an earlier file of the same name in one step.
  if (received && ::renameat(dir->fd(), partial.c_str(), dir->fd(), name.c_str()) != 0)
    received = fail(fmt::format("failed to create {}: {}", final_path.string(), os_error_text(errno)));
  // Reached by a failed transfer and a failed rename alike, so one cleanup serves both.
  if (!received) {
    ::unlinkat(dir->fd(), partial.c_str(), 0);
    return std::unexpected(received.error());
  }
  return final_path;
}

}  // namespace bm::utility

/*
 * Checks the marker's age once a day and, when it is due, shifts the numbered copies, starts new
 * files and touches the marker. Only the wait between checks suspends, so on the daemon's single
 * thread no other coroutine writes a log between its rename and the reopening by the handler. The
 * handler has to run because a writer's descriptor follows the renamed file.
 */
#include "daemon/log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/fd_write.h"
#include "common/unique_fd.h"
#include "daemon/daemon_log.h"
#include "daemon/log_file.h"

namespace bm::daemon {
namespace {

namespace fs = std::filesystem;

std::string numbered(const std::string& log, std::uint32_t generation) { return fmt::format("{}.{}", log, generation); }

// lstat, so that a dangling symlink counts as an entry too.
bool entry_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Entries named *.log (not a bare ".log"), in the directory's order.
std::optional<std::vector<fs::path>> log_files(const fs::path& logs_directory) {
  std::error_code error;
  fs::directory_iterator it(logs_directory, error);
  if (error) {
    rotation_log().error("Failed to read log directory: {}", os_error_text(error.value()));
    // Distinct from an empty list: the directory could not be read.
    return std::nullopt;
  }
  // Collected before the first rename, since rotation adds and renames entries in the directory
  // being listed.
  std::vector<fs::path> logs;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    // "end.log.1" has the extension ".1", so rotated copies are not rotated again.
    if (it->path().extension() == ".log") logs.push_back(it->path());
  }
  return logs;
}

void rotate_one(const fs::path& log, std::uint32_t generations, const RotatedLogHandler& on_rotated) {
  const std::string text = log.string();
  // rename and unlink act on the directory entry itself, so a symlink planted at any of
  // these names is moved or dropped, never followed.
  (void)::unlink(numbered(text, generations).c_str());
  // Goes from the highest number down so that no copy overwrites one not yet moved. With 4
  // generations: .4 is dropped, .3 becomes .4, .2 becomes .3 and .1 becomes .2. With 1 the loop
  // does not run.
  for (std::uint32_t g = generations; g >= 2; --g) {
    if (entry_exists(numbered(text, g - 1))) (void)::rename(numbered(text, g - 1).c_str(), numbered(text, g).c_str());
  }
  if (::rename(text.c_str(), numbered(text, 1).c_str()) != 0) {
    rotation_log().error("Failed to rotate {}: {}", text, os_error_text(errno));
    return;
  }
  UniqueFd fresh(::open(text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kLogFileMode));
  if (!fresh) {
    rotation_log().error("Failed to create new {}: {}", text, os_error_text(errno));
  } else if (on_rotated) {
    // Comes before the "Rotated log" line, so that for daemon.log this line goes to the reopened
    // file.
    on_rotated(log);
  }
  rotation_log().info("Rotated log: {}", text);
}

}  // namespace

bool rotation_due(std::optional<std::chrono::system_clock::time_point> marker_time,
                  std::chrono::system_clock::time_point now) {
  // A marker from the future means the clock was set back; waiting for it to age could put off
  // rotation for longer than a week.
  if (!marker_time || *marker_time > now) return true;
  return now - *marker_time >= kRotationAge;
}

bool should_rotate(const fs::path& logs_directory, std::chrono::system_clock::time_point now) {
  struct stat info {};
  if (::lstat((logs_directory / kRotationMarker).c_str(), &info) != 0) return true;
#ifdef __APPLE__
  const timespec& modified = info.st_mtimespec;
#else
  const timespec& modified = info.st_mtim;
#endif
  // system_clock may count in coarser units than nanoseconds, hence the cast below.
  auto since_epoch = std::chrono::seconds(modified.tv_sec) + std::chrono::nanoseconds(modified.tv_nsec);
  return rotation_due(std::chrono::system_clock::time_point(
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)),
                      now);
}

void rotate_logs(const fs::path& logs_directory, std::uint32_t generations, const RotatedLogHandler& on_rotated) {
  auto logs = log_files(logs_directory);
  if (!logs) return;
  for (const auto& log : *logs) rotate_one(log, generations, on_rotated);
}

void update_marker(const fs::path& logs_directory) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  // The part below one second, padded to nine digits: 42 ns is written as ".000000042". The text
  // is not read back; should_rotate uses the modification time alone.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  UniqueFd fd(::open((logs_directory / kRotationMarker).c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kLogFileMode));
  if (!fd) return;
  (void)write_all_to_fd(fd.get(), fmt::format("{}.{:09}", seconds.count(), nanos.count()));
  // O_TRUNC on an unchanged size may leave the time alone on some systems.
  (void)::futimens(fd.get(), nullptr);
}

asio::awaitable<void> run_log_rotation(LogRotationTask task) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (should_rotate(task.logs_directory, std::chrono::system_clock::now())) {
      rotate_logs(task.logs_directory, task.generations, task.on_rotated);
      update_marker(task.logs_directory);
    }
    // With a check each day, a rotation can come up to a day after it is due.
    timer.expires_after(kRotationCheckInterval);
    // Cancellation makes this wait throw, which is the way out of the loop.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace bm::daemon

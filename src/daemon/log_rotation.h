#pragma once
// Weekly rotation of every *.log file in the logs directory, with its marker file
// ".last_rotation" whose modification time is the time of the last rotation.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

namespace bm::daemon {

inline constexpr std::string_view kRotationMarker = ".last_rotation";
inline constexpr std::chrono::seconds kRotationAge{604800};
inline constexpr std::chrono::seconds kRotationCheckInterval{86400};

// True when there is no marker time, when it lies in the future, or when it is at least
// kRotationAge old.
bool rotation_due(std::optional<std::chrono::system_clock::time_point> marker_time,
                  std::chrono::system_clock::time_point now);

// rotation_due with the marker's modification time (the marker itself, never a file a
// symlink there points to).
bool should_rotate(const std::filesystem::path& logs_directory, std::chrono::system_clock::time_point now);

// Called with each log's path once its new empty file exists, so that its writer can
// reopen it before anything else is logged.
using RotatedLogHandler = std::function<void(const std::filesystem::path&)>;

// Moves each P.log to P.log.1 after shifting P.log.1..G-1 up by one and dropping P.log.G,
// then creates an empty P.log. Problems are logged; nothing is followed through a symlink.
void rotate_logs(const std::filesystem::path& logs_directory, std::uint32_t generations,
                 const RotatedLogHandler& on_rotated = {});

// Writes the marker with the current time; failures are ignored.
void update_marker(const std::filesystem::path& logs_directory);

struct LogRotationTask {
  std::filesystem::path logs_directory;
  std::uint32_t generations = 4;
  RotatedLogHandler on_rotated;
};

// Checks at once and then every kRotationCheckInterval, for as long as it is not cancelled.
asio::awaitable<void> run_log_rotation(LogRotationTask task);

}  // namespace bm::daemon

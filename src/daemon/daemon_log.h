#pragma once
// The daemon's structured log: one spdlog logger per target (the area of the daemon that
// logged the event), all writing daemon_log_line()s to one sink, normally daemon.log.
#include <filesystem>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "common/error.h"
#include "daemon/log_file.h"

namespace bm::daemon {

enum class LogTarget { Main, Supervisor, Signal, LogRotation };

// Usable before install_daemon_log (events then go nowhere).
spdlog::logger& daemon_logger(LogTarget target);
inline spdlog::logger& main_log() { return daemon_logger(LogTarget::Main); }
inline spdlog::logger& supervisor_log() { return daemon_logger(LogTarget::Supervisor); }
inline spdlog::logger& signal_log() { return daemon_logger(LogTarget::Signal); }
inline spdlog::logger& rotation_log() { return daemon_logger(LogTarget::LogRotation); }

// Every target logs to sink, in the daemon's line format, at level and above.
void install_daemon_log(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level);

// daemon.log: appends through one descriptor that reopen() replaces after a rotation, so
// later lines go to the new file. A line that cannot be written is lost with a note on
// standard error.
class DaemonLogFile final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static Result<std::shared_ptr<DaemonLogFile>> open(std::filesystem::path path);
  Result<void> reopen();

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  explicit DaemonLogFile(std::shared_ptr<AppendedLog> file) : file_(std::move(file)) {}
  std::shared_ptr<AppendedLog> file_;
};

}  // namespace bm::daemon

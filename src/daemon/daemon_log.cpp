/*
 * Routes the daemon's events from four named loggers through one line format into a shared sink.
 * DaemonLogFile is such a sink and hands each finished line to an AppendedLog. install_daemon_log
 * replaces the sink lists without a lock, so it must run before other threads log.
 */
#include "daemon/daemon_log.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "daemon/daemon_log_line.h"

namespace bm::daemon {
namespace {

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& dest) override {
    std::string line = daemon_log_line(message.time, message.level,
                                       std::string_view(message.logger_name.data(), message.logger_name.size()),
                                       std::string_view(message.payload.data(), message.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  // The formatter has no state, so a new one serves as a copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

std::array<std::shared_ptr<spdlog::logger>, 4>& loggers() {
  // The order must follow LogTarget, whose value is the index: Supervisor is 1, the second entry.
  // As a local static the array is built on first use.
  static std::array<std::shared_ptr<spdlog::logger>, 4> all{
      std::make_shared<spdlog::logger>("brindlemoors_end_daemon"),
      std::make_shared<spdlog::logger>("brindlemoors_end_daemon::supervisor"),
      std::make_shared<spdlog::logger>("brindlemoors_end_daemon::signal"),
      std::make_shared<spdlog::logger>("brindlemoors_end_daemon::log_rotation"),
  };
  return all;
}

}  // namespace

spdlog::logger& daemon_logger(LogTarget target) { return *loggers()[static_cast<std::size_t>(target)]; }

void install_daemon_log(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level) {
  sink->set_formatter(std::make_unique<LineFormatter>());
  for (auto& logger : loggers()) {
    logger->sinks() = {sink};
    logger->set_level(level);
  }
}

Result<std::shared_ptr<DaemonLogFile>> DaemonLogFile::open(std::filesystem::path path) {
  auto file = AppendedLog::open(std::move(path));
  if (!file) return std::unexpected(file.error());
  // The constructor is private, which make_shared could not reach.
  return std::shared_ptr<DaemonLogFile>(new DaemonLogFile(std::move(*file)));
}

Result<void> DaemonLogFile::reopen() {
  // base_sink holds this same mutex while it calls sink_it_, so the file is not swapped in the
  // middle of a line.
  std::lock_guard lock(mutex_);
  return file_->reopen();
}

void DaemonLogFile::sink_it_(const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t line;
  formatter_->format(message, line);
  file_->write(std::string_view(line.data(), line.size()));
}

}  // namespace bm::daemon

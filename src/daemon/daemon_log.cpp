#include "daemon/daemon_log.h"

#include <unistd.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "common/fd_write.h"
#include "daemon/daemon_log_line.h"
#include "daemon/log_file.h"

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
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

std::array<std::shared_ptr<spdlog::logger>, 4>& loggers() {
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
  auto fd = open_log_file(path);
  if (!fd) return std::unexpected(fd.error());
  return std::shared_ptr<DaemonLogFile>(new DaemonLogFile(std::move(path), std::move(*fd)));
}

Result<void> DaemonLogFile::reopen() {
  auto fd = open_log_file(path_);
  if (!fd) return std::unexpected(fd.error());
  std::lock_guard lock(mutex_);
  fd_ = std::move(*fd);
  return {};
}

void DaemonLogFile::sink_it_(const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t line;
  formatter_->format(message, line);
  auto written = write_all_to_fd(fd_.get(), std::string_view(line.data(), line.size()));
  if (!written) {
    std::string note = fmt::format("daemon.log: a line was lost: {}\n", written.error().message);
    (void)::write(STDERR_FILENO, note.data(), note.size());
  }
}

}  // namespace bm::daemon

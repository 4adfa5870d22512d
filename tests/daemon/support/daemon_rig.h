#pragma once
// What the daemon's tests share: the daemon log captured in memory, a clock the test
// moves, and a home directory with the fake agent installed beside a "daemon".
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "daemon/daemon_config.h"
#include "daemon/daemon_log.h"
#include "daemon/supervisor_clock.h"
#include "support/temp_dir.h"

namespace bm::daemon::test {

// Every daemon log line, in the daemon's format, while the object lives.
class CapturedDaemonLog {
 public:
  CapturedDaemonLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    install_daemon_log(sink_, spdlog::level::trace);
  }
  ~CapturedDaemonLog() { install_daemon_log(std::make_shared<spdlog::sinks::ostream_sink_mt>(discard_), spdlog::level::off); }
  CapturedDaemonLog(const CapturedDaemonLog&) = delete;
  CapturedDaemonLog& operator=(const CapturedDaemonLog&) = delete;

  // "LEVEL target: message" of each line, without the time.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) {
      auto space = line.find(' ');
      std::string rest = line.substr(space + 1);
      out.push_back(rest.substr(rest.find_first_not_of(' ')));
    }
    return out;
  }
  bool has(const std::string& event) const {
    for (const auto& line : events())
      if (line == event) return true;
    return false;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return stream_.str();
  }

 private:
  mutable std::mutex mutex_;
  std::ostringstream stream_;
  std::ostringstream discard_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Time that moves only when the supervisor sleeps (by the time it asked for) or the test
// advances it. on_sleep sees each sleep before it completes; a cancelled sleep ends with
// operation_aborted, as a timer's would.
class FakeClock final : public SupervisorClock {
 public:
  std::function<void(std::chrono::steady_clock::duration)> on_sleep;

  std::chrono::steady_clock::time_point now() const override { return now_; }
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) override {
    now_ += duration;
    if (on_sleep) on_sleep(duration);
    auto state = co_await asio::this_coro::cancellation_state;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }
  void advance(std::chrono::steady_clock::duration duration) { now_ += duration; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

// A registered home directory and an executable directory holding the fake agent as
// brindlemoors-end; the fake agent's behaviour is set with mode().
class AgentHome {
 public:
  explicit AgentHome(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) : dir_(parent) {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file(BM_FAKE_AGENT, dir_ / "bin" / std::string(kEndProgramName));
    dir_.write("home/registration.json", "{}");
    mode("exit 0");
  }
  void mode(const std::string& words) const { dir_.write("home/fake-agent.mode", words); }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path path() const { return dir_.path(); }

  DaemonConfig config() const {
    DaemonConfig config;
    config.home_directory = home().string();
    config.exe_directory = bin();
    config.logs_directory = home() / "logs";
    config.dns_address = "172.21.255.254";
    config.dns_resolver_domains = {"alpha.test", "beta.test"};
    std::filesystem::create_directories(config.logs_directory);
    return config;
  }

 private:
  bm::test::TempDir dir_;
};

}  // namespace bm::daemon::test

/*
 * Starts the agent, restarts it when it exits and stops it at the end. run() checks the files it
 * needs, spawns, installs the resolver files, waits for health and then stays in monitor_loop;
 * shutdown() undoes this once run() has ended. child_ holds the current process and is empty
 * between an exit and the next spawn. Each spawn gets its own pipe and copying coroutine, while
 * all of them share one end_log_, so reopening it once serves every copier.
 */
#include "daemon/supervisor.h"

#include <csignal>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/daemon_log.h"
#include "daemon/restart_backoff.h"

namespace bm::daemon {
namespace {

constexpr std::string_view kRegistrationFile = "registration.json";
constexpr std::string_view kEndLogFile = "end.log";
constexpr std::chrono::milliseconds kExitPoll{50};
// The agent's output still in the pipe when it has exited is copied within this time.
constexpr std::chrono::seconds kOutputDrain{2};

// Measures real time, unlike clock_, which the supervisor is given; the stop and drain limits use
// this one.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

Supervisor::Supervisor(SupervisorSettings settings, SupervisorClock& clock, HealthProbe probe,
                       const asio::any_io_executor& executor)
    : settings_(std::move(settings)), executor_(executor), clock_(clock), probe_(std::move(probe)),
      output_copies_(executor) {}

std::filesystem::path Supervisor::agent_executable() const {
  return settings_.config.exe_directory / settings_.config.end_program_name;
}

std::optional<ResolverFiles> Supervisor::resolver_files() const {
  // Without a resolver directory, files are neither installed nor removed.
  if (!settings_.resolver_directory) return std::nullopt;
  return ResolverFiles(*settings_.resolver_directory);
}

std::optional<pid_t> Supervisor::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

Result<void> Supervisor::open_end_log() {
  // Opened at the first spawn and kept across restarts.
  if (end_log_) return {};
  auto log = AppendedLog::open(settings_.config.logs_directory / kEndLogFile);
  if (!log) return std::unexpected(log.error());
  end_log_ = std::move(*log);
  return {};
}

void Supervisor::reopen_end_log() {
  // Nothing to reopen before the first spawn; that one opens the new file itself.
  if (!end_log_) return;
  if (auto reopened = end_log_->reopen(); !reopened) {
    supervisor_log().error("Failed to reopen the log: {}", reopened.error().message);
  }
}

asio::awaitable<Result<void>> Supervisor::run() {
  const auto executable = agent_executable();
  if (!std::filesystem::exists(executable)) {
    std::string message = fmt::format("End binary not found: {}", executable.string());
    supervisor_log().error("{}", message);
    co_return fail(message);
  }
  const auto registration = std::filesystem::path(settings_.config.home_directory) / kRegistrationFile;
  if (!std::filesystem::exists(registration)) {
    std::string message =
        fmt::format("{} not found at {}. Please register first using the utility.", kRegistrationFile,
                    registration.string());
    supervisor_log().error("{}", message);
    co_return fail(message);
  }
  if (auto started = spawn_end(); !started) co_return started;
  // Installed only once the agent has been spawned, so a failed first start leaves no files
  // behind.
  if (auto files = resolver_files())
    files->install(settings_.config.dns_address, settings_.config.dns_resolver_domains);

  supervisor_log().info("Waiting for end binary to become healthy...");
  auto healthy = co_await wait_for_ipc(clock_, probe_, settings_.status_socket_path, settings_.health_limit);
  // A failed health check is only a warning: the agent may still come up, and monitoring starts
  // either way.
  if (healthy) {
    supervisor_log().info("End binary is healthy");
  } else {
    supervisor_log().warn("Health check warning: {}", healthy.error().message);
  }
  co_return co_await monitor_loop();
}

// Used for the first start and for each restart. child_ is set last, so after a failure it does
// not name a process that was never started.
Result<void> Supervisor::spawn_end() {
  if (auto opened = open_end_log(); !opened) return opened;
  auto pipe = make_output_pipe(executor_);
  if (!pipe) return std::unexpected(pipe.error());
  const auto executable = agent_executable();
  AgentLaunch launch{executable, settings_.config.home_directory, settings_.agent_environment};
  auto process = AgentProcess::spawn(launch, pipe->write_end.get());
  if (!process) {
    return fail(fmt::format("Failed to spawn end binary: {} ({})", process.error().message, executable.string()));
  }
  // Closes the daemon's own copy of the write end. While it is open the copier never sees end of
  // file, even after the agent has gone.
  pipe->write_end = UniqueFd();
  // The copier holds its own share of the log, and output_copies_ lets shutdown() wait for it.
  output_copies_.spawn(executor_, copy_agent_output(std::move(pipe->read_end), end_log_));
  supervisor_log().info("Spawned end binary (PID: Some({}))", process->pid());
  child_ = std::move(*process);
  return {};
}

asio::awaitable<Result<void>> Supervisor::monitor_loop() {
  for (;;) {
    if (shutting_down_) co_return Result<void>{};
    if (child_) {
      // Three outcomes: an error, an empty value while the agent runs, or its exit status. After
      // an error the child is kept and asked again at the next poll.
      auto exited = child_->try_wait();
      if (!exited) {
        supervisor_log().error("Error checking end binary status: {}", exited.error().message);
      } else if (*exited) {
        supervisor_log().warn("End binary exited with status: {}", exit_status_text(**exited));
        child_.reset();
        if (!shutting_down_) {
          // Taken before the count goes up: the first restart waits 1 s with count 0, the fifth
          // and later ones 16 s with count 4 or more.
          const auto delay = restart_delay(restart_count_);
          supervisor_log().info("Restarting end binary in {}s...", delay.count());
          co_await clock_.sleep(delay);
          // A spawn that fails here is not retried; the error ends run() and the daemon exits with
          // 1.
          if (auto started = spawn_end(); !started) co_return started;
          ++restart_count_;
          last_restart_ = clock_.now();
        }
      }
    }
    // Each restart renews last_restart_, so an agent that dies every minute keeps raising the
    // count. Only more than 300 s without a restart brings the next delay back to 1 s.
    if (restart_count_expired(last_restart_, clock_.now())) {
      restart_count_ = 0;
      last_restart_.reset();
    }
    co_await clock_.sleep(kMonitorPoll);
  }
}

// Needs child_ to be set; shutdown() checks this and empties it afterwards.
asio::awaitable<void> Supervisor::stop_child() {
  supervisor_log().info("Sending SIGTERM to end binary (PID: Some({}))", child_->pid());
  child_->send_signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + settings_.stop_limit;
  for (;;) {
    auto exited = child_->try_wait();
    if (!exited) {
      supervisor_log().warn("End binary wait error: {}", exited.error().message);
      co_return;
    }
    if (*exited) {
      supervisor_log().info("End binary exited: {}", exit_status_text(**exited));
      co_return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await sleep_for(kExitPoll);
  }
  supervisor_log().warn("End binary did not exit in time, sending SIGKILL");
  // SIGKILL cannot be caught or ignored, so the loop below has no deadline. It still polls, so
  // that the exit status is collected.
  child_->send_signal(SIGKILL);
  for (;;) {
    auto exited = child_->try_wait();
    if (!exited || *exited) co_return;
    co_await sleep_for(kExitPoll);
  }
}

asio::awaitable<void> Supervisor::shutdown() {
  // Makes monitor_loop return success at its next round instead of restarting the agent.
  shutting_down_ = true;
  supervisor_log().info("Initiating graceful shutdown...");
  if (child_) {
    co_await stop_child();
    child_.reset();
  }
  {
    using namespace asio::experimental::awaitable_operators;
    // The copiers finish once the pipe's last writer is gone. A process started by the agent could
    // still hold the write end, so the wait is bounded.
    co_await (output_copies_.wait_all() || sleep_for(kOutputDrain));
  }
  // Comes after the agent has stopped, so that the system no longer sends queries for these
  // domains to an address it has left.
  if (auto files = resolver_files()) files->remove(settings_.config.dns_resolver_domains);
  supervisor_log().info("End binary stopped");
}

}  // namespace bm::daemon

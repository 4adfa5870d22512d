/*
 * Drives the dev-auth-manager program for tests: a state object sets up a temporary directory by
 * running `init`, and server objects run `serve` on it as child processes. A server starts on a
 * port chosen by the system and reports it on standard output, which the constructor reads through
 * a pipe before it returns. Servers and state share only the directory, so destroy the servers
 * before the state that owns it.
 */
#include "agent/am/support/dev_auth_manager_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/process_runner.h"

extern char** environ;

namespace bm::agent::testing {
namespace {

// Together with the process id this gives each state object of a process its own directory name.
int counter = 0;

// A file that cannot be opened reads as empty text, so requests() returns an empty list when there
// is no log.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

DevAuthManagerState::DevAuthManagerState()
    : dir_(std::filesystem::temp_directory_path() /
           ("bm-dev-am-" + std::to_string(::getpid()) + "-" + std::to_string(++counter))) {
  // Clears what an earlier process with the same id may have left under this name.
  std::filesystem::remove_all(dir_);
  run({"init"});
}

DevAuthManagerState::~DevAuthManagerState() { std::filesystem::remove_all(dir_); }

std::string DevAuthManagerState::file(const std::string& name) const { return read_all(dir_ / name); }

std::string DevAuthManagerState::run(std::vector<std::string> args) const {
  std::vector<std::string> argv{BM_DEV_AUTH_MANAGER};
  argv.insert(argv.end(), args.begin(), args.end());
  // The option goes right after the subcommand: {"init"} becomes program, init, --state-dir,
  // directory. The args must therefore hold at least the subcommand.
  argv.insert(argv.begin() + 2, {"--state-dir", dir_.string()});
  auto result = run_process(argv);
  if (!result || result->exit_code != 0)
    throw std::runtime_error("dev-auth-manager " + args.front() + " failed: " +
                             (result ? result->standard_error : result.error().message));
  return result->standard_output;
}

std::vector<nlohmann::json> DevAuthManagerState::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_all(dir_ / "requests.log"));
  // A line that is not complete JSON makes parse throw.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

DevAuthManagerServer::DevAuthManagerServer(const DevAuthManagerState& state, std::vector<std::string> args) {
  std::vector<std::string> argv{BM_DEV_AUTH_MANAGER, "serve", "--state-dir", state.dir().string(), "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // The pointers refer into the strings of argv, so argv must not change from here until the
  // spawn.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action below gives it the write
  // end as standard output, without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start dev-auth-manager");
  }
  // "Listening on https://HOST:PORT\n"
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Short waits of 200 ms let the loop look at the deadline again; a time-out and an interrupted
    // poll are treated alike.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // End of file means the child closed its output or exited. It can be seen only because the
    // parent has closed its own write end.
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  auto scheme = line.find("https://");
  auto colon = line.rfind(':');
  if (scheme == std::string::npos || colon == std::string::npos || colon < scheme + 8) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dev-auth-manager did not start: " + line);
  }
  host_ = line.substr(scheme + 8, colon - scheme - 8);
  port_ = std::stoi(line.substr(colon + 1));
}

// Waiting after the kill reaps the child, so it is gone before the state directory can be deleted.
DevAuthManagerServer::~DevAuthManagerServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string DevAuthManagerServer::endpoint(const std::string& host) const {
  return "https://" + (host.empty() ? host_ : host) + ":" + std::to_string(port_);
}

}  // namespace bm::agent::testing

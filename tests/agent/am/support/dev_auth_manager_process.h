#pragma once
// The development Authorization Manager as a child process of a test: a temporary
// state directory, and servers on free ports of 127.0.0.1 that share it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bm::agent::testing {

class DevAuthManagerState {
 public:
  DevAuthManagerState();  // a fresh directory with its PKI
  ~DevAuthManagerState();
  DevAuthManagerState(const DevAuthManagerState&) = delete;
  DevAuthManagerState& operator=(const DevAuthManagerState&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string file(const std::string& name) const;  // the text of a file in the directory
  // Runs a subcommand with --state-dir and returns its standard output.
  std::string run(std::vector<std::string> args) const;
  // Every request the servers logged so far, oldest first.
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path dir_;
};

class DevAuthManagerServer {
 public:
  // `serve` with the extra arguments; returns once the server listens.
  explicit DevAuthManagerServer(const DevAuthManagerState& state, std::vector<std::string> args = {});
  ~DevAuthManagerServer();
  DevAuthManagerServer(const DevAuthManagerServer&) = delete;
  DevAuthManagerServer& operator=(const DevAuthManagerServer&) = delete;

  int port() const { return port_; }
  // "https://{host}:{port}" with the host it listens on unless another is given.
  std::string endpoint(const std::string& host = "") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string host_;
};

}  // namespace bm::agent::testing

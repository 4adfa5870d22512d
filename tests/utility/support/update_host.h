#pragma once
// The update host for a test: the calling thread (and every thread and process it
// starts afterwards) moves into network and mount namespaces of its own, where the
// update host's name resolves to 127.0.0.1 through a private hosts file, and an HTTPS
// server answers there on port 443 with a certificate from a CA that only the test
// trusts. Needs root.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "support/temp_dir.h"

namespace bm::utility::test {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class UpdateHost {
 public:
  explicit UpdateHost(std::string host);
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // False (with the reason) when the namespaces or the server could not be set up.
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  // The test CA's certificate, for the client to trust.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // Answers GET path with the handler from now on; replaces an earlier one.
  void route(const std::string& path, Handler handler);
  void serve(const std::string& path, std::string body, std::string content_type = "application/octet-stream");
  // How many GET requests for the path arrived so far.
  int requests(const std::string& path) const;
  // Set when the host is going away: handlers that hold a response back end then.
  bool stopping() const { return stopping_; }

 private:
  void dispatch(const httplib::Request& request, httplib::Response& response);
  std::string set_up();

  std::string host_;
  bm::test::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> counts_;
  std::atomic<bool> stopping_{false};
  std::string error_;
  int original_net_ = -1;
  int original_mnt_ = -1;
  bool hosts_mounted_ = false;
};

}  // namespace bm::utility::test

#pragma once
// An in-process API server over a private home directory, with the session cookie at
// hand, for route tests.
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "utility/api/api_server.h"
#include "utility/support/raw_http.h"

namespace bm::test {

class ApiFixture {
 public:
  explicit ApiFixture(utility::ApiContext context, utility::ServerLimits limits = {}) {
    context.token = token_;
    if (context.home_directory.empty()) context.home_directory = home_.path() / "home";
    home_directory_ = context.home_directory;
    server_ = std::make_unique<utility::ApiServer>(std::move(context), limits);
    bound_ = server_->bind(0).has_value();
    if (bound_) thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~ApiFixture() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ready() { return bound_ && wait_for_port(server_->port()); }
  std::uint16_t port() const { return server_->port(); }
  const std::filesystem::path& home() const { return home_directory_; }
  const TempDir& scratch() const { return home_; }

  // A request with a loopback Host and the session cookie; other than a GET carries a JSON body.
  std::string request(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: brindlemoors_end_utility_token=" +
                          token_ + "\r\n";
    if (method != "GET") request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return request + "\r\n" + body;
  }

  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return http_exchange(server_->port(), request(method, path, body)).value_or(HttpReply{});
  }

 private:
  TempDir home_;
  std::filesystem::path home_directory_;
  std::string token_ = std::string(64, 'c');
  std::unique_ptr<utility::ApiServer> server_;
  bool bound_ = false;
  std::thread thread_;
};

}  // namespace bm::test

#pragma once
// A real `brindlemoors-end-utility serve` process for tests, on a free port, with a
// known session token handed over in a token file.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "utility/support/raw_http.h"

namespace bm::test {

inline const std::string kUtilityProgram = std::string(BM_BINARY_DIR) + "/src/utility/brindlemoors-end-utility";

class ServeProcess {
 public:
  explicit ServeProcess(std::vector<std::string> extra = {}) : port_(free_tcp_port()) {
    token_file_ = directory_.write("ui.token", token_ + "\n");
    std::vector<std::string> argv = {kUtilityProgram, "serve", "--port", std::to_string(port_), "--token-file",
                                     token_file_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv, (directory_ / "output").string());
    ready_ = wait_for_port(port_);
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& token_file() const { return token_file_; }
  ChildProcess& process() { return *process_; }
  std::string output() const { return TempDir::read(directory_ / "output"); }

  // A request with a loopback Host and the session cookie, plus `headers` (each ending
  // in CRLF) and the body.
  std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                      const std::string& body = "") const {
    std::ostringstream text;
    text << method << " " << target << " HTTP/1.1\r\nHost: 127.0.0.1:" << port_
         << "\r\nCookie: brindlemoors_end_utility_token=" << token_ << "\r\n"
         << headers;
    if (!body.empty() || method == "POST" || method == "PUT") text << "Content-Length: " << body.size() << "\r\n";
    text << "\r\n" << body;
    return text.str();
  }

 private:
  TempDir directory_;
  std::uint16_t port_;
  std::string token_ = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::filesystem::path token_file_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// A suite whose tests share one serve process.
class ServeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServeProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->output(); }

  static inline ServeProcess* server_ = nullptr;
};

}  // namespace bm::test

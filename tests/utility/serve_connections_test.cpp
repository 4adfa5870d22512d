// A real serve process as slow, careless or odd clients meet it: clients that drip a
// request, requests that name their host ambiguously, bodies without a length, HTTP/2
// with prior knowledge and pipelined requests. And the in-process server's own limits:
// its connection cap and handlers that wait on a status socket that never answers.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "common/process_runner.h"
#include "utility/support/api_fixture.h"
#include "utility/support/raw_http.h"
#include "utility/support/serve_process.h"

namespace bm::test {
namespace {

const std::string kVersionBody = R"({"utility_version":"1.2.2","os":"linux","arch":"x86_64"})";
// A client that waits this long for a reply is answered "within a second".
constexpr int kPromptMs = 1000;

class ServeConnectionsTest : public ServeSuite {
 protected:
  HttpReply send(const std::string& request) {
    auto reply = http_exchange(server_->port(), request);
    EXPECT_TRUE(reply.has_value()) << request;
    return reply.value_or(HttpReply{});
  }
  static std::string cookie() { return "brindlemoors_end_utility_token=" + server_->token(); }
};

// Connections that each send a request a header line at a time, slowly, and never end it.
class Drippers {
 public:
  Drippers(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      auto connection = std::make_unique<RawHttpConnection>(port);
      if (connection->connected() && connection->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"))
        connections_.push_back(std::move(connection));
    }
    dripping_ = std::thread([this] {
      for (int line = 0; !stop_.load(); ++line) {
        for (auto& connection : connections_) (void)connection->send(fmt::format("X-Drip-{}: 1\r\n", line));
        for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Drippers() {
    stop_ = true;
    dripping_.join();
  }
  std::size_t count() const { return connections_.size(); }
  // Those the server has not closed: nothing to read, no hang-up.
  std::size_t still_open() const {
    std::size_t open = 0;
    for (const auto& connection : connections_) open += connection->quiet() ? 1 : 0;
    return open;
  }

 private:
  std::vector<std::unique_ptr<RawHttpConnection>> connections_;
  std::atomic<bool> stop_ = false;
  std::thread dripping_;
};

TEST_F(ServeConnectionsTest, answers_promptly_while_many_clients_drip_their_requests) {
  Drippers drippers(server_->port(), 150);
  ASSERT_EQ(drippers.count(), 150u);
  for (int round = 0; round < 3; ++round) {
    RawHttpConnection connection(server_->port());
    ASSERT_TRUE(connection.send(server_->request("GET", "/api/version")));
    auto reply = connection.read_reply(false, kPromptMs);
    ASSERT_TRUE(reply) << "round " << round << ": no reply within a second";
    EXPECT_EQ(reply->body, kVersionBody);
  }
  // Answered while the slow clients were still there (under the connection cap).
  EXPECT_EQ(drippers.still_open(), 150u);
}

TEST_F(ServeConnectionsTest, a_request_dripped_a_line_at_a_time_is_cut_off_as_a_whole) {
  RawHttpConnection connection(server_->port());
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Each line comes well within any per-read limit; the request as a whole never ends.
  bool closed = false;
  for (int line = 0; line < 60 && !closed; ++line) {
    (void)connection.send(fmt::format("X-Drip-{}: 1\r\n", line));
    closed = connection.closed_by_server(500);
  }
  EXPECT_TRUE(closed) << "the connection stayed open for 30 s of dripping";
}

TEST_F(ServeConnectionsTest, host_must_be_named_once_and_plainly) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string name, target, headers;
    int want;
  };
  const std::vector<Case> cases = {
      {"user information before the host", "/api/version", "Host: 127.0.0.1:" + port + "@evil.example\r\n", 400},
      {"user information, loopback after it", "/api/version", "Host: evil.example@127.0.0.1\r\n", 400},
      {"two Host headers, loopback first", "/api/version", "Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"two equal Host headers", "/api/version", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
      {"absolute form naming another host", "http://evil.example/api/version", "Host: 127.0.0.1\r\n", 400},
      {"absolute form, other scheme", "https://127.0.0.1/api/version", "Host: 127.0.0.1\r\n", 400},
      {"absolute form, user information", "http://a@127.0.0.1/api/version", "Host: 127.0.0.1\r\n", 400},
      {"absolute form naming the loopback", "http://127.0.0.1:" + port + "/api/version", "Host: 127.0.0.1\r\n", 200},
      {"plain loopback", "/api/version", "Host: 127.0.0.1:" + port + "\r\n", 200},
  };
  for (const auto& c : cases) {
    HttpReply reply = send("GET " + c.target + " HTTP/1.1\r\n" + c.headers + "Cookie: " + cookie() + "\r\n\r\n");
    EXPECT_EQ(reply.status, c.want) << c.name;
    if (c.want == 200) {
      EXPECT_EQ(reply.body, kVersionBody) << c.name;
    }
  }
}

TEST_F(ServeConnectionsTest, a_body_without_a_length_is_refused_at_once) {
  for (std::string method : {"PUT", "POST"}) {
    std::string path = method == "PUT" ? "/api/config" : "/api/init";
    RawHttpConnection connection(server_->port());
    // Neither a Content-Length nor chunks; the connection stays open.
    ASSERT_TRUE(connection.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie() +
                                "\r\nContent-Type: application/json\r\n\r\n"));
    auto reply = connection.read_reply(false, kPromptMs);
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 411) << method;
    EXPECT_EQ(reply->body, "Length Required: send the body with a Content-Length or chunked") << method;
  }
}

TEST_F(ServeConnectionsTest, pipelined_requests_are_answered_in_order) {
  RawHttpConnection connection(server_->port());
  const std::string nonce(64, 'a');
  ASSERT_TRUE(connection.send(server_->request("GET", "/api/version") +
                              server_->request("GET", "/handshake?nonce=" + nonce) +
                              server_->request("GET", "/api/nonexistent")));
  auto first = connection.read_reply();
  auto second = connection.read_reply();
  auto third = connection.read_reply();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, kVersionBody);
  EXPECT_EQ(second->header("content-type"), "text/plain");
  EXPECT_EQ(second->body.size(), 64u);
  EXPECT_EQ(third->header("content-type"), "text/html");
}

// Over HTTP/1.1 as over HTTP/2: a method no route has is answered 404 after the request
// check, whether or not the parser knows it; a body in a transfer coding the server does
// not apply is refused rather than misread.
TEST_F(ServeConnectionsTest, odd_methods_and_transfer_codings) {
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string with_cookie = host + "Cookie: " + cookie() + "\r\n";
  const std::string json_chunked = "Content-Type: application/json\r\nTransfer-Encoding: ";
  struct Case {
    std::string name, request;
    int want;
  };
  const std::vector<Case> cases = {
      {"unknown method", "FOO /api/version HTTP/1.1\r\n" + with_cookie + "\r\n", 404},
      {"unknown method, lower case", "get /api/version HTTP/1.1\r\n" + with_cookie + "\r\n", 404},
      {"unknown method with a body", "FOO /api/init HTTP/1.1\r\n" + with_cookie + "Content-Length: 2\r\n\r\n{}", 404},
      {"unknown method without the cookie", "FOO /api/version HTTP/1.1\r\n" + host + "\r\n", 401},
      {"unknown method, foreign host", "FOO /api/version HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"known method no route has", "DELETE /api/version HTTP/1.1\r\n" + with_cookie + "\r\n", 404},
      {"not a method", "F(O /api/version HTTP/1.1\r\n" + with_cookie + "\r\n", 400},
      {"gzip then chunked", "POST /api/init HTTP/1.1\r\n" + with_cookie + json_chunked + "gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      {"two codings, any case", "POST /api/init HTTP/1.1\r\n" + with_cookie + json_chunked + "Deflate,Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      {"chunked alone", "POST /api/init HTTP/1.1\r\n" + with_cookie + json_chunked + "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    HttpReply reply = send(c.request);
    EXPECT_EQ(reply.status, c.want) << c.name;
    if (c.want == 404) {
      EXPECT_EQ(reply.body, "") << c.name;
    }
  }
  // A known method after an unknown one on the same connection.
  RawHttpConnection connection(server_->port());
  ASSERT_TRUE(connection.send("FOO /api/version HTTP/1.1\r\n" + with_cookie + "\r\n" +
                              server_->request("GET", "/api/version")));
  auto first = connection.read_reply();
  auto second = connection.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(second->body, kVersionBody);
}

struct CurlReply {
  std::string body;
  std::string status_and_version;
};

CurlReply curl_http2(std::uint16_t port, const std::vector<std::string>& options, const std::string& path) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--http2-prior-knowledge", "-m", "10", "-w",
                                   "\n%{http_code} %{http_version}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, path));
  auto run = run_process(argv);
  if (!run) return {};
  auto newline = run->standard_output.rfind('\n');
  if (newline == std::string::npos) return {"", run->standard_output};
  return {run->standard_output.substr(0, newline), run->standard_output.substr(newline + 1)};
}

TEST_F(ServeConnectionsTest, http2_with_prior_knowledge_meets_the_same_check_and_routes) {
  const std::string with_cookie = cookie();
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string path, status_and_version, body;
  };
  const std::vector<Case> cases = {
      {"version", {"-b", with_cookie}, "/api/version", "200 2", kVersionBody},
      {"no cookie", {}, "/api/version", "401 2", R"({"error":"Unauthorized","success":false})"},
      {"foreign authority", {"-b", with_cookie, "-H", "Host: evil.example"}, "/api/version", "403 2", "Forbidden"},
      {"json body route",
       {"-b", with_cookie, "-H", "Content-Type: application/json", "--data", R"({"auth_manager_endpoint":""})"},
       "/api/init",
       "400 2",
       R"({"success":false,"error":"auth_manager_endpoint is required"})"},
      {"body without json type", {"-b", with_cookie, "--data", "{}"}, "/api/init", "400 2", "Content type error"},
      {"unknown post", {"-b", with_cookie, "-X", "POST"}, "/api/nonexistent", "404 2", ""},
      {"unknown method", {"-b", with_cookie, "-X", "FOO"}, "/api/version", "404 2", ""},
  };
  for (const auto& c : cases) {
    CurlReply reply = curl_http2(server_->port(), c.options, c.path);
    EXPECT_EQ(reply.status_and_version, c.status_and_version) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
}

// A status socket that takes connections and never says a word.
class SilentStatusSocket {
 public:
  explicit SilentStatusSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 512);
  }
  ~SilentStatusSocket() { ::close(fd_); }

 private:
  int fd_;
};

// The reply to `path`, sent after `polls` status requests left waiting on a status socket
// that never answers.
std::optional<HttpReply> reply_while_status_polls_wait(int polls, const std::string& path, utility::ServerLimits limits,
                                                        std::chrono::milliseconds status_time_limit, int timeout_ms) {
  TempDir dir;
  SilentStatusSocket status((dir / "status.sock").string());
  utility::ApiContext context;
  context.status_socket_path = (dir / "status.sock").string();
  context.status_time_limit = status_time_limit;
  ApiFixture api(context, limits);
  if (!api.ready()) return std::nullopt;
  std::vector<std::unique_ptr<RawHttpConnection>> waiting;
  for (int i = 0; i < polls; ++i) {
    waiting.push_back(std::make_unique<RawHttpConnection>(api.port()));
    if (!waiting.back()->send(api.request("GET", "/api/status"))) return std::nullopt;
  }
  RawHttpConnection connection(api.port());
  if (!connection.send(api.request("GET", path))) return std::nullopt;
  return connection.read_reply(false, timeout_ms);
}

TEST(ApiServerLimits, waiting_handlers_do_not_hold_up_other_requests) {
  auto reply = reply_while_status_polls_wait(80, "/api/version", {}, std::chrono::seconds(5), kPromptMs);
  ASSERT_TRUE(reply) << "no reply within a second while status polls wait";
  EXPECT_EQ(reply->body, kVersionBody);
}

// Status polls wait on the status socket without a worker: with two workers and more
// polls than that waiting on a silent socket, a route that runs on a worker still answers.
TEST(ApiServerLimits, status_polls_hold_no_worker) {
  utility::ServerLimits limits;
  limits.workers = 2;
  auto reply = reply_while_status_polls_wait(8, "/api/eula", limits, std::chrono::seconds(30), 10000);
  ASSERT_TRUE(reply) << "no reply while status polls wait";
  EXPECT_EQ(reply->status, 200);
}

TEST(ApiServerLimits, at_the_cap_the_longest_waiting_connection_gives_way) {
  utility::ServerLimits limits;
  limits.max_connections = 8;
  // Only the cap may close them here, however slowly a loaded machine runs the test.
  limits.idle_time = std::chrono::minutes(10);
  ApiFixture api({}, limits);
  ASSERT_TRUE(api.ready());
  std::vector<std::unique_ptr<RawHttpConnection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawHttpConnection>(api.port()));
    // Each is served once, so the server has surely taken it before the next.
    ASSERT_TRUE(idle.back()->send(api.request("GET", "/api/version")));
    ASSERT_TRUE(idle.back()->read_reply());
  }
  RawHttpConnection newcomer(api.port());
  ASSERT_TRUE(newcomer.send(api.request("GET", "/api/version")));
  auto reply = newcomer.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kVersionBody);
  EXPECT_TRUE(idle.front()->closed_by_server()) << "the oldest idle connection was kept";
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->quiet()) << i;
}

}  // namespace
}  // namespace bm::test

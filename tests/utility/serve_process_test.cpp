// A real serve process driven by a raw HTTP client: the request check, routing,
// the session entry, the handshake and the server's own limits, as a browser or a
// hostile local program would meet them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/process_runner.h"
#include "utility/support/raw_http.h"
#include "utility/support/serve_process.h"

namespace bm::test {
namespace {

// Drives one running serve process over raw sockets, so the requests can be malformed in ways an
// HTTP library would not allow. The fixture tests share a server reached through server_ and build
// each request as text, either by hand to control Host, Origin and Cookie or through the server's
// own request helper. Replies come back through send(), or through a RawHttpConnection where the
// life of the connection matters. The ServeCommand tests start their own processes instead,
// because they check exit codes, startup output and shutdown.
class ServeProcessTest : public ServeSuite {
 protected:
  // A failed exchange is recorded here and comes back as an empty reply with status 0, so the
  // caller's own checks fail too and no empty optional is dereferenced. Pass head for a HEAD
  // request, or the reader waits for the body that Content-Length announces.
  HttpReply send(const std::string& request, bool head = false) {
    auto reply = http_exchange(server_->port(), request, head);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(HttpReply{});
  }
  // Just the name=value pair, so it serves both in a Cookie request header and as the start of the
  // expected Set-Cookie value.
  static std::string cookie() { return "brindlemoors_end_utility_token=" + server_->token(); }
};

TEST_F(ServeProcessTest, host_origin_and_cookie_decide_before_any_route) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string name, path, headers;
    int want;
  };
  // A refused Host or Origin gives 403, a missing or wrong cookie gives 401. The foreign host case
  // has both defects and expects 403, which pins the order of the two checks. The last three cases
  // send no cookie and still expect 200, so the handshake and the pages must stay outside the
  // cookie check.
  const std::vector<Case> cases = {
      {"localhost with any port", "/api/version", "Host: localhost:1\r\nCookie: " + cookie() + "\r\n", 200},
      {"loopback without port", "/api/version", "Host: 127.0.0.1\r\nCookie: " + cookie() + "\r\n", 200},
      {"IPv6 loopback", "/api/version", "Host: [::1]:9091\r\nCookie: " + cookie() + "\r\n", 403},
      {"upper case", "/api/version", "Host: LOCALHOST:9091\r\nCookie: " + cookie() + "\r\n", 403},
      {"suffixed name", "/api/version", "Host: 127.0.0.1.example:9091\r\nCookie: " + cookie() + "\r\n", 403},
      {"no Host", "/", "", 403},
      {"no Host, page", "/index.html", "", 403},
      {"own origin", "/api/version",
       "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\nCookie: " + cookie() + "\r\n", 200},
      {"other origin spelling", "/api/version",
       "Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:" + port + "\r\nCookie: " + cookie() + "\r\n", 403},
      {"null origin", "/api/version", "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\nCookie: " + cookie() + "\r\n", 403},
      {"no cookie", "/api/version", "Host: 127.0.0.1:" + port + "\r\n", 401},
      {"foreign host wins over missing cookie", "/api/version", "Host: evil.example\r\n", 403},
      {"token prefix", "/api/version",
       "Host: 127.0.0.1\r\nCookie: brindlemoors_end_utility_token=" + server_->token().substr(0, 63) + "\r\n", 401},
      {"one character changed", "/api/version",
       "Host: 127.0.0.1\r\nCookie: brindlemoors_end_utility_token=1" + server_->token().substr(1) + "\r\n", 401},
      {"cookie among others", "/api/version", "Host: 127.0.0.1\r\nCookie: a=b; " + cookie() + "; c=d\r\n", 200},
      {"cookie in a query does not count", "/api/version?brindlemoors_end_utility_token=" + server_->token(),
       "Host: 127.0.0.1\r\n", 401},
      {"handshake needs no cookie", "/handshake?nonce=" + std::string(64, 'a'), "Host: 127.0.0.1\r\n", 200},
      {"page needs no cookie", "/", "Host: 127.0.0.1\r\n", 200},
      {"asset needs no cookie", "/index.html", "Host: 127.0.0.1\r\n", 200},
  };
  for (const auto& c : cases) {
    // Each header ends in its own CRLF, so the last one added here is the blank line that ends the
    // request. With empty headers the request line is followed directly by that blank line, which
    // gives a request with no Host at all.
    HttpReply reply = send("GET " + c.path + " HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(reply.status, c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(reply.body, "Forbidden") << c.name;
    }
    if (c.want == 401) {
      EXPECT_EQ(reply.body, R"({"error":"Unauthorized","success":false})") << c.name;
      EXPECT_EQ(reply.header("content-type"), "application/json") << c.name;
    }
  }
}

TEST_F(ServeProcessTest, spellings_of_an_api_path_never_skip_the_cookie) {
  // The escapes decode to plain path characters: %61 is a, %2F is a slash and %2e is a dot.
  for (std::string path : {"/%61pi/status", "//api/status", "/api/../api/status", "/./api/status", "/x/../api/status",
                           "/api%2Fstatus", "/api/./version", "///api//version", "/%2e%2e/api/version"}) {
    // No cookie is sent, and pages answer 200 without one. A spelling that slipped past the API
    // check and landed on a page would therefore show up as 200 instead of 401.
    HttpReply reply = send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.status, 401) << path;
  }
  // With the cookie, the encoded spelling reaches the real version route, so the path is decoded
  // for routing as well as for the check. The body is compared whole and has to be updated with
  // the version or platform.
  HttpReply with_cookie = send("GET /%61pi/version HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie() + "\r\n\r\n");
  EXPECT_EQ(with_cookie.status, 200);
  EXPECT_EQ(with_cookie.body, R"({"utility_version":"1.2.2","os":"linux","arch":"x86_64"})");
}

TEST_F(ServeProcessTest, methods_fall_through_to_the_page_or_an_empty_404) {
  HttpReply manual = send(server_->request("GET", "/api/manual"));
  EXPECT_EQ(manual.status, 200);
  EXPECT_EQ(manual.header("content-type"), "text/html");
  // An unknown API path asked for with GET is answered with HTML and status 200, not with a 404.
  HttpReply unknown_get = send(server_->request("GET", "/api/nonexistent"));
  EXPECT_EQ(unknown_get.status, 200);
  EXPECT_EQ(unknown_get.header("content-type"), "text/html");

  struct Case {
    std::string method, path;
  };
  for (const auto& c : std::vector<Case>{{"POST", "/api/status"},
                                         {"POST", "/api/nonexistent"},
                                         {"HEAD", "/index.html"},
                                         {"HEAD", "/api/version"},
                                         {"OPTIONS", "/api/status"},
                                         {"DELETE", "/api/config"},
                                         {"PATCH", "/"}}) {
    // The third argument is true for HEAD only, so the reader does not wait for a body there.
    HttpReply reply = send(server_->request(c.method, c.path), c.method == "HEAD");
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.path;
    // A missing header reads as an empty string, so this also requires Content-Length to be
    // present.
    EXPECT_EQ(reply.header("content-length"), "0") << c.method << " " << c.path;
  }
}

TEST_F(ServeProcessTest, html_replies_carry_a_strict_policy) {
  for (std::string path : {"/", "/index.html", "/settings", "/app-exit"}) {
    HttpReply reply = send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.header("content-type"), "text/html") << path;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    std::string policy = reply.header("content-security-policy");
    // Each directive is searched for separately, so their order in the header is free. A missing
    // header gives an empty policy and fails every part, which matters because the unsafe-inline
    // check below would pass on an empty string.
    for (std::string part : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "font-src 'self'",
                             "img-src 'self'", "connect-src 'self'", "frame-ancestors 'none'"})
      EXPECT_NE(policy.find(part), std::string::npos) << part;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  }
  // Browsers refuse to run a script under nosniff unless its type is a JavaScript one.
  HttpReply script = send("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(script.header("content-type"), "text/javascript");
}

TEST_F(ServeProcessTest, token_is_traded_for_the_session_cookie) {
  HttpReply good = send("GET /?token=" + server_->token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(good.status, 302);
  EXPECT_EQ(good.header("location"), "/");
  // Compared whole, so an added or reordered attribute fails. With neither Expires nor Max-Age,
  // the browser keeps the cookie for its session only.
  EXPECT_EQ(good.header("set-cookie"), cookie() + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_TRUE(good.body.empty());

  struct Case {
    std::string name, query;
    int want;
    std::string body;
  };
  // In the last case both copies of the token are right, yet the request is refused with 400
  // because the query itself does not parse.
  const std::vector<Case> cases = {
      {"one character changed", "token=1" + server_->token().substr(1), 401, "Unauthorized"},
      {"prefix", "token=" + server_->token().substr(0, 32), 401, "Unauthorized"},
      {"empty", "token=", 401, "Unauthorized"},
      {"twice", "token=" + server_->token() + "&token=" + server_->token(), 400,
       "Query deserialize error: duplicate field `token`"},
  };
  for (const auto& c : cases) {
    HttpReply reply = send("GET /?" + c.query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.status, c.want) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_TRUE(reply.header("set-cookie").empty()) << c.name;
  }
  // A query without a token field is no login attempt and gets the page as usual.
  HttpReply unrelated = send("GET /?lang=ja HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(unrelated.status, 200);
  EXPECT_EQ(unrelated.header("content-type"), "text/html");
}

// The proof as an independent HMAC implementation computes it.
std::string python_proof(const std::string& token, const std::string& message) {
  // Token and message travel as arguments, not as part of the script, so they need no quoting. The
  // empty end drops the newline, and the output can be compared with a reply body as it is.
  auto out = run_process({"/usr/bin/python3", "-c",
                          "import hmac,hashlib,sys; print(hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), "
                          "hashlib.sha256).hexdigest(), end='')",
                          token, message});
  return out ? out->standard_output : std::string();
}

TEST_F(ServeProcessTest, handshake_proves_the_token_for_this_port) {
  const std::string lower64(64, 'a');
  struct Case {
    std::string name, nonce;
    bool answered;
  };
  // The lengths sit on both sides of each limit: 31 fails and 32 passes, 128 passes and 129 fails.
  // The nonce with a g has an acceptable length of 64, so only the non-hex character can refuse
  // it. The upper case one has 40 + 16 = 56 digits and must be signed exactly as sent.
  const std::vector<Case> cases = {
      {"31 digits", std::string(31, 'a'), false},     {"32 digits", std::string(32, '0'), true},
      {"128 digits", std::string(128, 'f'), true},    {"129 digits", std::string(129, 'f'), false},
      {"a g", std::string(63, 'a') + "g", false},     {"upper case kept", std::string(40, 'A') + "0123456789abcdef", true},
  };
  for (const auto& c : cases) {
    HttpReply reply = send("GET /handshake?nonce=" + c.nonce + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!c.answered) {
      EXPECT_EQ(reply.status, 400) << c.name;
      EXPECT_EQ(reply.body, "Invalid nonce") << c.name;
      continue;
    }
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.header("content-type"), "text/plain");
    // The key is the token's text, not the bytes its digits stand for, and the message is the
    // nonce, a colon and the port.
    EXPECT_EQ(reply.body, python_proof(server_->token(), fmt::format("{}:{}", c.nonce, server_->port()))) << c.name;
    // The proof for the next port must differ, so an answer from one port cannot pass for another.
    EXPECT_NE(reply.body, python_proof(server_->token(), fmt::format("{}:{}", c.nonce, server_->port() + 1)));
  }
  HttpReply no_query = send("GET /handshake HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(no_query.status, 400);
  EXPECT_EQ(no_query.body, "Query deserialize error: missing field `nonce`");
}

TEST_F(ServeProcessTest, token_file_is_deleted_once_read) {
  EXPECT_FALSE(std::filesystem::exists(server_->token_file()));
  // The line searched for would carry the token in its URL; it must not be printed when the token
  // came from a file.
  EXPECT_EQ(server_->output().find("Open http"), std::string::npos);
}

TEST_F(ServeProcessTest, expect_continue_is_not_granted_to_a_refused_request) {
  RawHttpConnection connection(server_->port());
  ASSERT_TRUE(connection.send(
      "POST /api/init HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  // The body is never sent. An interim 100 Continue would be the first reply read and show status
  // 100, so getting 401 here proves that none came before it.
  auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);

  RawHttpConnection too_large(server_->port());
  // This time the cookie is valid, so the size decides: 2097153 is 2 * 1024 * 1024 + 1, one byte
  // over 2 MiB. The refusal has to come from the declared length, as no body follows.
  ASSERT_TRUE(too_large.send("POST /api/init HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie() +
                             "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                             "Content-Length: 2097153\r\n\r\n"));
  auto refused = too_large.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

TEST_F(ServeProcessTest, an_unread_body_is_never_read_as_a_request) {
  // The body is itself a complete, valid request. If the server left it unread and kept the
  // connection open, it would be parsed as the next request and answered.
  const std::string hidden = server_->request("GET", "/api/version");
  for (std::string method : {"POST", "GET", "DELETE"}) {
    RawHttpConnection connection(server_->port());
    std::string path = method == "GET" ? "/index.html" : "/api/status";
    ASSERT_TRUE(connection.send(server_->request(method, path, "", hidden)));
    auto first = connection.read_reply();
    ASSERT_TRUE(first) << method;
    EXPECT_EQ(first->header("connection"), "close") << method;
    // No second reply may arrive within 2 seconds; a closed connection and a silent one both count
    // as none.
    EXPECT_FALSE(connection.read_reply(false, 2000)) << method << ": the body was served as a request";
  }
}

TEST_F(ServeProcessTest, keep_alive_connection_serves_many_requests) {
  RawHttpConnection connection(server_->port());
  for (int i = 0; i < 20; ++i) {
    // Each reply is read before the next request goes out, so this covers reuse of a connection,
    // not pipelining.
    ASSERT_TRUE(connection.send(server_->request("GET", "/api/version")));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
  }
}

TEST_F(ServeProcessTest, stalled_request_is_cut_off) {
  RawHttpConnection connection(server_->port());
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // never finished
  // The 15 seconds apply to each wait for data, not to the whole call. Bytes sent before the close
  // are accepted, but running out of time returns false.
  EXPECT_TRUE(connection.closed_by_server(15000));
}

TEST(ServeCommand, exits_quietly_when_the_port_is_taken) {
  ServeProcess first;
  ASSERT_TRUE(first.ready());
  TempDir dir;
  ChildProcess second({kUtilityProgram, "serve", "--port", std::to_string(first.port())}, (dir / "out").string());
  EXPECT_EQ(second.wait_for_exit(10000), 0);
  // The whole output is compared, so the second process may print nothing else, such as a startup
  // line or a token.
  EXPECT_EQ(TempDir::read(dir / "out"), fmt::format("Port {} is already in use.\n", first.port()));
}

TEST(ServeCommand, ends_when_the_parent_is_gone) {
  // The child exits at once and is then reaped, which leaves a process id that was real but no
  // longer runs. Without the wait it would linger as a zombie and its id would still exist. _exit
  // keeps the child from running the test program's exit handlers.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  ServeProcess server({"--parent-pid", std::to_string(gone)});
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(server.process().wait_for_exit(10000), 0);
  EXPECT_NE(server.output().find(fmt::format("Parent process {} exited, shutting down.\n", gone)), std::string::npos);
}

TEST(ServeCommand, token_file_errors_end_the_server) {
  struct Case {
    std::string name, content;
    bool create;
    std::string message;
    bool file_kept;
  };
  // The braces in each message stand for the token file's path, which is filled in per case below.
  // A file with unusable content is still expected to be deleted.
  const std::vector<Case> cases = {
      {"missing", "", false, "Server error: Failed to read token file '{}': No such file or directory (os error 2)",
       false},
      {"31 characters", std::string(31, 'a'), true, "Server error: Token file '{}' does not contain a valid token",
       false},
      {"blank padding only", "   \n", true, "Server error: Token file '{}' does not contain a valid token", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto token = dir / "t.token";
    if (c.create) dir.write("t.token", c.content);
    ChildProcess serve({kUtilityProgram, "serve", "--port", std::to_string(free_tcp_port()), "--token-file",
                        token.string()},
                       (dir / "out").string());
    EXPECT_EQ(serve.wait_for_exit(10000), 1) << c.name;
    // The format string comes from the table and is not known at compile time, so fmt::runtime is
    // needed.
    EXPECT_NE(TempDir::read(dir / "out").find(fmt::format(fmt::runtime(c.message), token.string())), std::string::npos)
        << c.name << ": " << TempDir::read(dir / "out");
    EXPECT_EQ(std::filesystem::exists(token), c.file_kept) << c.name;
  }
}

TEST(ServeCommand, prints_a_fresh_token_without_a_token_file) {
  std::set<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    TempDir dir;
    std::uint16_t port = free_tcp_port();
    ChildProcess serve({kUtilityProgram, "serve", "--port", std::to_string(port)}, (dir / "out").string());
    ASSERT_TRUE(wait_for_port(port));
    std::string prefix = fmt::format("Open http://127.0.0.1:{}/?token=", port);
    std::string out;
    // The line follows the bind; wait until it is complete.
    for (int tries = 0; tries < 500; ++tries) {
      out = TempDir::read(dir / "out");
      auto at = out.find(prefix);
      // The newline has to come after the prefix, otherwise the token might be only partly written
      // when it is cut out below. The loop sleeps for at most 500 * 10 ms, about 5 seconds.
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    std::string token = out.substr(at + prefix.size(), 64);
    // A token shorter than 64 characters would pull the line's newline into the substring and fail
    // this check.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(token);
    // Position 0 means the startup line must be the very first output.
    EXPECT_EQ(out.find("Starting BrindleMoors End Utility server on http://127.0.0.1:" + std::to_string(port)), 0u);
  }
  // A set drops duplicates, so two entries mean the two runs printed different tokens.
  EXPECT_EQ(tokens.size(), 2u);
}

TEST(ServeCommand, refuses_a_port_above_16_bits) {
  TempDir dir;
  // 65536 is one above the largest port. Cut to 16 bits it would become 0, which asks the system
  // for any free port, so it has to be refused. Exit code 2 sets this apart from the 1 of a token
  // file error.
  ChildProcess serve({kUtilityProgram, "serve", "--port", "65536"}, (dir / "out").string());
  EXPECT_EQ(serve.wait_for_exit(10000), 2);
}

}  // namespace
}  // namespace bm::test

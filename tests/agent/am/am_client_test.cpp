/*
 * Exercises registration, token and resource requests over HTTPS against a development server that
 * the fixture starts once for the suite. Tests that need other server behaviour start a second
 * server on the same state, so its requests land in the same log. Tests that check the log note
 * its length first and then look only at the entries added after that. The trust file and the
 * proxy are set through environment variables, which belong to the whole process, so the tests
 * must not run in parallel threads.
 */
#include "agent/am/am_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/am/am_requests.h"
#include "agent/am/support/dev_auth_manager_process.h"
#include "agent/am/support/loopback_listener.h"
#include "agent/support/captured_log.h"
#include "common/x509.h"

namespace bm::agent {
namespace {

using nlohmann::json;
using testing::DevAuthManagerServer;
using testing::DevAuthManagerState;

// The parts of a registration reply that later requests need; an empty uuid means that the fixture
// has not registered yet.
struct Registered {
  std::string uuid, certificate, private_key;
};

// One state directory and a server with the CA-issued certificate, trusted through
// SSL_CERT_FILE; one end registered through it with the bootstrap identity.
class AmClient : public ::testing::Test {
 protected:
  // The state comes first because the server is built on it; TearDownTestSuite deletes them in
  // reverse.
  static void SetUpTestSuite() {
    state_ = new DevAuthManagerState();
    server_ = new DevAuthManagerServer(*state_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete state_;
  }
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", (state_->dir() / "ca-cert.pem").c_str(), 1);
    // Registration has to follow the setenv above, since the unpinned client finds its trusted CA
    // through that variable. The result is static, so only the first test that gets here pays for
    // it.
    if (end_.uuid.empty()) end_ = register_end(server_->endpoint(), std::nullopt);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Registers with the bootstrap identity, pinning `accepted` when given.
  static Registered register_end(const std::string& endpoint, const std::optional<std::string>& accepted,
                                 const std::string& name = "laptop") {
    // file() gives the PEM text itself, not a path, which is why the CA file above is named
    // through dir() instead.
    std::string cert = state_->file("bootstrap-cert.pem"), key = state_->file("bootstrap-key.pem");
    TlsClientConfig config;
    if (accepted) {
      // A pin is handed over as DER, so the PEM text is decoded first. Without a pin only the
      // identity is set and the server is judged by system trust.
      config = build_tls_config_with_accepted_cert(pem_to_der(*accepted).value(), cert, key).value();
    } else {
      config.identity = load_client_identity(cert, key).value();
    }
    auto client = HttpsClient::create(config).value();
    auto reply = send_am_request(client, endpoint, registration_request(endpoint, name, ""));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().text);
    auto body = json::parse(reply->body);
    return {body["end"]["uuid"], body["certificate"], body["private_key"]};
  }

  // The key is handed over as a callback that yields it on demand. The lambda needs no capture
  // because end_ is static.
  static EndCredentials credentials(const std::optional<std::string>& accepted = std::nullopt) {
    return EndCredentials{end_.certificate, [] { return std::optional(end_.private_key); }, accepted};
  }

  static HttpsClient client(const std::optional<std::string>& accepted = std::nullopt, NetworkTimeouts timeouts = {}) {
    auto built = build_authenticated_client(credentials(accepted), timeouts);
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  // The log's present length serves as a marker: taken before an action and passed to
  // logged_since(), it selects the entries the action caused.
  static std::size_t logged() { return state_->requests().size(); }
  static std::vector<json> logged_since(std::size_t first) {
    auto all = state_->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
  }

  static DevAuthManagerState* state_;
  static DevAuthManagerServer* server_;
  static Registered end_;
};
DevAuthManagerState* AmClient::state_ = nullptr;
DevAuthManagerServer* AmClient::server_ = nullptr;
Registered AmClient::end_;

// Compares the server's log entry by entry, so the order of requests matters. The registration and
// the renewal log one entry each, while the two listings and the registration check each fetch a
// token first: 1 + 2 + 2 + 1 + 2 makes 8.
TEST_F(AmClient, each_request_presents_its_identity_url_form_and_a_fresh_token) {
  std::string edge = state_->run({"add-edge", "--name", "edge-1", "--address", "127.0.0.1", "--port", "4433"});
  state_->run({"add-authorization", "--initiator", end_.uuid, "--responder", end_.uuid, "--protocol", "6",
               "--destination-port", "22", "--name", "ssh"});
  std::string endpoint = server_->endpoint() + "/";  // a trailing slash shows both URL forms
  // Taken after the set-up and right before the registration, so that the registration becomes
  // entry 0.
  std::size_t first = logged();
  Registered second = register_end(endpoint, std::nullopt, "");
  auto authenticated = client();
  std::vector<AmRequest> requests{edges_request(endpoint), channel_authorizations_request(endpoint),
                                  renewal_request(endpoint, end_.uuid),
                                  registration_check_request(endpoint, end_.uuid)};
  std::vector<HttpReply> replies;
  for (auto& request : requests) {
    auto reply = send_am_request(authenticated, endpoint, request);
    // ASSERT, because the checks at the end index replies by position and need one for each
    // request.
    ASSERT_TRUE(reply) << request.http.url << ": " << reply.error().text;
    EXPECT_EQ(reply->status, 200) << request.http.url << ": " << reply->body;
    replies.push_back(*reply);
  }

  std::string me = "end:" + end_.uuid;
  struct Want {
    std::string method, target, identity, bearer;
  };
  // Requests that append their path to the endpoint as given show a double slash here; the others
  // show a single one. Both forms are pinned down, so a change in how URLs are joined fails this
  // test.
  std::vector<Want> want{
      {"POST", "//api/registration/end", "bootstrap", "none"},
      {"GET", "/auth/token", me, "none"},
      {"GET", "//api/edge?revoked=false&valid=true", me, "valid"},
      {"GET", "/auth/token", me, "none"},
      {"GET", "//api/channel-authorization?revoked=false&valid=true", me, "valid"},
      {"PUT", "/api/registration/end/" + end_.uuid, me, "none"},
      {"GET", "/auth/token", me, "none"},
      {"GET", "/api/registration/end/" + end_.uuid, me, "valid"},
  };
  auto log = logged_since(first);
  // Stops here on a mismatch, as the loop and the checks after it index the log by position.
  ASSERT_EQ(log.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i]["method"], want[i].method) << i;
    EXPECT_EQ(log[i]["target"], want[i].target) << i;
    EXPECT_EQ(log[i]["identity"], want[i].identity) << i;
    EXPECT_EQ(log[i]["bearer"], want[i].bearer) << i;
  }
  EXPECT_EQ(log[0]["body"], R"({"end_dn":"End","end_name":"End","description":""})");
  EXPECT_EQ(log[0]["content_type"], "application/json");
  EXPECT_EQ(log[0]["protection_code_sent"], false);
  EXPECT_EQ(log[5]["body"], "");
  EXPECT_EQ(log[5]["content_type"], "") << "a renewal sends no headers of its own";

  auto edges = json::parse(replies[0].body)["edges"];
  ASSERT_FALSE(edges.empty());
  // The first line printed by add-edge is the uuid of the new edge, which the listing is expected
  // to hold last.
  EXPECT_EQ(edges.back()["uuid"], edge.substr(0, edge.find('\n')));
  auto authorizations = json::parse(replies[1].body)["channel_authorizations"];
  ASSERT_FALSE(authorizations.empty());
  EXPECT_EQ(authorizations.back()["destination_port"], 22);
  EXPECT_TRUE(json::parse(replies[2].body)["certificate"].is_string());
  // laptop is the default name in register_end(), so the reply describes the fixture's end and not
  // the second one registered above.
  EXPECT_EQ(json::parse(replies[3].body)["end_name"], "laptop");
}

TEST_F(AmClient, registration_sends_the_protection_code_only_when_given) {
  // Built on the shared state, so the bootstrap files are valid for it and logged() sees its
  // requests.
  DevAuthManagerServer guarded(*state_, {"--protection-code", "2468"});
  auto bootstrap = HttpsClient::create(TlsClientConfig{
      nullptr, load_client_identity(state_->file("bootstrap-cert.pem"), state_->file("bootstrap-key.pem")).value()});
  ASSERT_TRUE(bootstrap);
  struct Case {
    std::string code;
    long status;
    bool sent;
  };
  // The first two cases have the same status; only the logged flag tells a code that was not sent
  // from one that was wrong.
  for (const auto& c : std::vector<Case>{{"", 403, false}, {"1111", 403, true}, {"2468", 200, true}}) {
    std::size_t first = logged();
    auto reply = send_am_request(*bootstrap, guarded.endpoint(), registration_request(guarded.endpoint(), "pc", c.code));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, c.status) << c.code;
    EXPECT_EQ(logged_since(first).at(0)["protection_code_sent"], c.sent) << c.code;
  }
}

TEST_F(AmClient, client_is_not_built_without_usable_credentials) {
  // Valid PEM that is not a key: used below in the key's place to reach the errors for an
  // unsupported key.
  std::string cert_block = end_.certificate;
  int key_asked = 0;
  struct Case {
    std::string name;
    EndCredentials credentials;
    std::string error;
  };
  // Makes a key callback that counts its calls. The text is captured by value so that each case
  // owns its copy, while the counter is shared by reference.
  auto key = [&](std::optional<std::string> text) {
    return [&key_asked, text] {
      ++key_asked;
      return text;
    };
  };
  // The same unusable key gives a different message with a pin than without, since the two ways of
  // building the TLS settings report their own errors.
  std::vector<Case> cases{
      {"no certificate", {std::nullopt, key(end_.private_key), std::nullopt}, "No registration certificate"},
      {"key cannot be decrypted", {end_.certificate, key(std::nullopt), std::nullopt}, "No registration private key"},
      {"damaged accepted certificate", {end_.certificate, key(end_.private_key), "-----BEGIN CERTIFICATE-----\n!!\n"},
       "Failed to decode accepted server certificate PEM"},
      {"empty accepted certificate", {end_.certificate, key(end_.private_key), ""},
       "Failed to decode accepted server certificate PEM"},
      {"unsupported key, pinned", {end_.certificate, key(cert_block), state_->file("server-cert.pem")},
       "Failed to build TLS config for authenticated client"},
      {"unsupported key, system trust", {end_.certificate, key(cert_block), std::nullopt},
       "Failed to load registration identity"},
      {"key of another end", {end_.certificate, key(state_->file("bootstrap-key.pem")), std::nullopt},
       "Failed to load registration identity"},
  };
  for (const auto& c : cases) {
    auto built = build_authenticated_client(c.credentials);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().message, c.error) << c.name;
  }
  // Seven cases, of which the first has no certificate, give six calls. The cases with a bad
  // accepted certificate count too, so the key is asked for before that certificate is decoded.
  EXPECT_EQ(key_asked, static_cast<int>(cases.size()) - 1) << "the key is not asked for without a certificate";
}

TEST_F(AmClient, a_pinned_certificate_is_the_only_one_accepted) {
  std::string self_signed = state_->file("server-self-signed-cert.pem");
  DevAuthManagerServer pinned_server(*state_, {"--self-signed-server-cert"});
  // 127.0.0.1 is not a name in the self-signed certificate: the pin alone decides.
  Registered pinned_end = register_end(pinned_server.endpoint(), self_signed);
  // Built by hand because client() uses the fixture's end, while this one was registered through
  // the pinned server.
  auto pinned = build_authenticated_client(
      EndCredentials{pinned_end.certificate, [&] { return std::optional(pinned_end.private_key); }, self_signed});
  ASSERT_TRUE(pinned) << pinned.error().message;
  EXPECT_TRUE(obtain_token(*pinned, pinned_server.endpoint()));

  CapturedLog log;
  auto unpinned = client();
  EXPECT_FALSE(obtain_token(unpinned, pinned_server.endpoint())) << "self-signed without a pin";

  // The CA-issued server is trusted by the system store, but a pin replaces that trust.
  auto refused = client(self_signed);
  EXPECT_FALSE(obtain_token(refused, server_->endpoint()));
  std::string url = server_->endpoint() + "/auth/token";
  // The logged reason matters: it shows that the pin mismatch ended the request and not some other
  // connection failure.
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [ERROR] [---] Error obtaining token at " + url +
                                ": Server certificate does not match accepted certificate"))
      << log.text();
}

// Both clients call the same server. The pinned one getting its token shows that the server is up
// and that only the check of the name stopped the other.
TEST_F(AmClient, system_trust_checks_the_host_name) {
  DevAuthManagerServer other_address(*state_, {"--host", "127.0.0.2"});
  auto unpinned = client();
  EXPECT_FALSE(obtain_token(unpinned, other_address.endpoint()));
  auto pinned = client(state_->file("server-cert.pem"));
  EXPECT_TRUE(obtain_token(pinned, other_address.endpoint()));
}

TEST_F(AmClient, token_failures_are_logged_and_stop_the_request) {
  struct Case {
    std::string name;
    std::vector<std::string> switches;
    std::string message;  // {} is the token URL
  };
  std::vector<Case> cases{
      {"status 403", {"--fail-status", "403"}, "Token request failed at {}: 403 Forbidden"},
      {"not JSON", {"--fail-body", "<html>busy</html>"}, "Token response missing 'token' field from {}"},
      {"token not a string", {"--fail-body", R"({"token":5})"}, "Token response missing 'token' field from {}"},
      {"no token member", {"--fail-body", R"({"access":"x"})"}, "Token response missing 'token' field from {}"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--fail-path", "/auth/token"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    // Only the token path is made to fail, so an edge request that went out regardless would show
    // up in the shared log.
    DevAuthManagerServer failing(*state_, args);
    std::string endpoint = failing.endpoint();
    std::string message = c.message;
    // The 2 is the length of the {} placeholder. The URL is filled in at run time because the
    // endpoint is known only once the server is up.
    message.replace(message.find("{}"), 2, endpoint + "/auth/token");
    CapturedLog log;
    std::size_t first = logged();
    auto authenticated = client();
    auto reply = send_am_request(authenticated, endpoint, edges_request(endpoint));
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind, AmFailure::Kind::NoToken) << c.name;
    EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [ERROR] [---] " + message)) << c.name << "\n" << log.text();
    auto sent = logged_since(first);
    ASSERT_EQ(sent.size(), 1u) << c.name << ": only the token request reaches the server";
    EXPECT_EQ(sent[0]["target"], "/auth/token");
  }
}

// The client's limits of 2 s and 1 s lie far below the 30 s bound, which leaves room for a slow
// machine and still tells a time-out from a stall that ran its course.
TEST_F(AmClient, a_stalled_server_fails_the_request_within_its_time_out) {
  DevAuthManagerServer stalled(*state_, {"--stall-seconds", "60"});
  auto quick = client(std::nullopt, NetworkTimeouts{std::chrono::seconds(2), std::chrono::seconds(1)});
  CapturedLog log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(obtain_token(quick, stalled.endpoint()));
  // Far below the 60 s stall: the total time-out ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_NE(log.text().find("Error obtaining token at " + stalled.endpoint() + "/auth/token: "), std::string::npos);
  EXPECT_NE(log.text().find("timed out"), std::string::npos) << log.text();
}

TEST_F(AmClient, only_https_urls_are_requested) {
  auto authenticated = client();
  std::size_t first = logged();
  std::string plain = "http://127.0.0.1:" + std::to_string(server_->port());
  // Sent through the client directly, without send_am_request(), so the refusal comes from the
  // client itself and no token is involved.
  auto reply = authenticated.send(token_request(plain).http);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Refusing " + plain + "/auth/token: only https URLs are allowed");
  EXPECT_EQ(logged(), first);
}

// A proxy that records the first line it is sent and closes.
class RecordingProxy {
 public:
  // The thread serves a single connection and then ends. If accept fails, as it does once stop()
  // has shut the listener down, the line stays empty.
  RecordingProxy()
      : thread_([this] {
          int connection = ::accept(listener_.fd(), nullptr, nullptr);
          if (connection < 0) return;
          char buffer[512];
          ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
          std::string text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
          // Without a line end in the bytes received, find gives npos and the whole text is kept.
          first_line_ = text.substr(0, text.find("\r\n"));
          ::close(connection);
        }) {}
  ~RecordingProxy() { stop(); }
  std::string url() const { return listener_.url("http"); }
  // Joins the thread before reading, so the line is complete and no longer being written. Call it
  // after the request has ended; an earlier call could stop the listener before the client
  // connects.
  std::string first_line() {
    stop();
    return first_line_;
  }

 private:
  // The shutdown wakes a thread still blocked in accept, without which the join could wait
  // forever. Both first_line() and the destructor come here, and joinable() keeps the second call
  // from joining again.
  void stop() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  testing::LoopbackListener listener_;
  std::string first_line_;
  // Declared last, so it starts only after the listener and the string it uses have been
  // constructed.
  std::thread thread_;
};

// Both spellings of the no-proxy variable are cleared, as either could exempt the loopback address
// and let the request bypass the proxy.
TEST_F(AmClient, proxy_settings_of_the_environment_are_honoured) {
  RecordingProxy proxy;
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto authenticated = client();
  auto reply = authenticated.send(token_request(server_->endpoint()).http);
  ::unsetenv("https_proxy");
  EXPECT_FALSE(reply) << "the proxy closes the tunnel";
  // An https request goes through a proxy as a tunnel, so the proxy is told the host and port but
  // never the path.
  EXPECT_EQ(proxy.first_line(), "CONNECT 127.0.0.1:" + std::to_string(server_->port()) + " HTTP/1.1");
}

}  // namespace
}  // namespace bm::agent

// The development Authorization Manager refuses what a real one would, so client tests
// that pass against it show the right identity and token were sent.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/am/am_client.h"
#include "agent/am/am_requests.h"
#include "agent/am/support/dev_auth_manager_process.h"
#include "agent/am/support/end_certificates.h"
#include "common/x509.h"

namespace bm::agent {
namespace {

using nlohmann::json;
using testing::DevAuthManagerServer;
using testing::DevAuthManagerState;

// Each test gets its own state and server. Members are built in the order declared, and server_ is
// initialised from state_, so state_ has to stay above it; on the way out the server goes first,
// while its state still exists.
class DevAuthManager : public ::testing::Test {
 protected:
  // OpenSSL reads its default CA file from this variable. client_with() sets an identity but names
  // no CA, so the variable must be in place before a client is created.
  void SetUp() override { ::setenv("SSL_CERT_FILE", (state_.dir() / "ca-cert.pem").c_str(), 1); }
  // The environment belongs to the whole process, so the path is removed before another test can
  // pick it up.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  HttpsClient client_with(const std::string& cert, const std::string& key) {
    TlsClientConfig config;
    config.identity = load_client_identity(cert, key).value();
    return HttpsClient::create(config).value();
  }
  HttpsClient bootstrap() { return client_with(state_.file("bootstrap-cert.pem"), state_.file("bootstrap-key.pem")); }
  // Registers under the bootstrap identity and returns the parsed reply, from which the tests take
  // "certificate", "private_key", "ca_certificates" and "end". The status is not checked here.
  json register_end() {
    auto client = bootstrap();
    auto reply = client.send(registration_request(server_.endpoint(), "pc", "").http).value();
    return json::parse(reply.body);
  }
  HttpsClient end_client(const json& end) { return client_with(end["certificate"], end["private_key"]); }

  DevAuthManagerState state_;
  DevAuthManagerServer server_{state_};
};

TEST_F(DevAuthManager, refuses_wrong_identities_and_tokens) {
  json alice = register_end(), bob = register_end();
  std::string endpoint = server_.endpoint();
  std::string alice_uuid = alice["end"]["uuid"], bob_uuid = bob["end"]["uuid"];
  auto as_alice = end_client(alice);
  auto as_bootstrap = bootstrap();
  // Fetches a fresh token at each call, since one token serves for one request.
  auto token = [&] { return json::parse(as_alice.send(token_request(endpoint).http)->body)["token"].get<std::string>(); };
  auto with_token = [](AmRequest request, const std::string& value) {
    request.http.headers.emplace_back("Authorization", "Bearer " + value);
    return request.http;
  };

  // The first use must give 200. That way the 401 for the same token in the table below comes from
  // its reuse and not from a token that was never valid.
  std::string spent = token();
  ASSERT_EQ(as_alice.send(with_token(edges_request(endpoint), spent))->status, 200);
  struct Case {
    std::string name;
    HttpsClient* client;
    HttpRequest request;
    long status;
  };
  // The codes differ by cause: 401 for a token that is absent, spent or made up, 403 for an
  // identity that may not do what it asks. Both token() calls run while the table is built, so two
  // unspent tokens exist side by side. The last row differs from the one for bob's registration in
  // the UUID alone, which shows that the UUID causes that 403.
  std::vector<Case> cases{
      {"registration with an end certificate", &as_alice, registration_request(endpoint, "x", "").http, 403},
      {"token for the bootstrap identity", &as_bootstrap, token_request(endpoint).http, 403},
      {"list without a token", &as_alice, edges_request(endpoint).http, 401},
      {"list with a spent token", &as_alice, with_token(channel_authorizations_request(endpoint), spent), 401},
      {"list with a made-up token", &as_alice, with_token(edges_request(endpoint), "0123"), 401},
      {"another end's registration", &as_alice, with_token(registration_check_request(endpoint, bob_uuid), token()),
       403},
      {"another end's renewal", &as_alice, renewal_request(endpoint, bob_uuid).http, 403},
      {"own registration", &as_alice, with_token(registration_check_request(endpoint, alice_uuid), token()), 200},
  };
  for (auto& c : cases) {
    auto reply = c.client->send(c.request);
    // A refusal still arrives as a reply with a status. An empty result means that the exchange
    // itself failed, so it ends the test.
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
  }
}

// Unlike the 403 rows above, no HTTP status is expected here: send() itself must fail.
TEST_F(DevAuthManager, a_client_without_certificate_is_refused_in_the_handshake) {
  auto anonymous = HttpsClient::create(TlsClientConfig{}).value();
  EXPECT_FALSE(anonymous.send(token_request(server_.endpoint()).http));
}

TEST_F(DevAuthManager, issues_end_certificates_for_the_end_uuid_with_the_configured_lifetime) {
  // Has to run before register_end(), because the certificate examined below is issued during
  // registration.
  state_.run({"set-cert-lifetime", "--seconds", "86400"});
  json end = register_end();
  auto cert = read_pem_certificates(end["certificate"].get<std::string>()).value();
  ASSERT_EQ(cert.size(), 1u);
  // X509_check_host returns 1 for a match, 0 for none and a negative number for an error, hence
  // the comparison with 1. The length 0 makes it take the name up to its NUL.
  EXPECT_EQ(X509_check_host(cert[0].get(), end["end"]["uuid"].get<std::string>().c_str(), 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_purpose(cert[0].get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
  EXPECT_EQ(X509_check_purpose(cert[0].get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  int days = 0, seconds = 0;
  // A null start time means now, so the result is the time left, split into days and seconds. Read
  // one second after issue it is 0 days and 86399 seconds; the lower bound of 86000 leaves 400
  // seconds for a slow run.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert[0].get())), 1);
  long left = days * 86400L + seconds;
  EXPECT_GT(left, 86000);
  EXPECT_LE(left, 86400);
  EXPECT_EQ(end["ca_certificates"], state_.file("ca-cert.pem"));
}

TEST_F(DevAuthManager, an_expired_end_certificate_may_only_renew) {
  json end = register_end();
  const std::string uuid = end["end"]["uuid"];
  // Issued from the same state and for the same UUID, so the expiry two hours ago is what sets it
  // apart from the certificate the end registered with.
  auto expired = testing::issue_end_certificate(state_, uuid, std::chrono::system_clock::now() - std::chrono::hours(2));
  auto as_expired = client_with(expired.cert_pem, expired.key_pem);
  auto token = as_expired.send(token_request(server_.endpoint()).http);
  // Getting a reply at all shows that the handshake lets the expired certificate through; the
  // refusal comes afterwards, as a 403 for the token request.
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->status, 403) << token->body;
  auto renewal = as_expired.send(renewal_request(server_.endpoint(), uuid).http);
  ASSERT_TRUE(renewal) << renewal.error().message;
  EXPECT_EQ(renewal->status, 200) << renewal->body;
  EXPECT_TRUE(json::parse(renewal->body)["certificate"].is_string());
}

}  // namespace
}  // namespace bm::agent

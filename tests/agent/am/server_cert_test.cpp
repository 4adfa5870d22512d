/*
 * Checks how a server's TLS certificate is judged: accepted through the system trust store,
 * matched against a certificate accepted earlier, or handed back for approval. The suite starts
 * one server with a CA-issued certificate and one with a self-signed certificate, and the tests
 * share both. Trust depends on SSL_CERT_FILE, which is set before each test and cleared after it,
 * so a test may change the variable without affecting the next one. Further tests cover the
 * certificate fetch on its own, its error texts and its time limits.
 */
#include "agent/am/server_cert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/am/support/dev_auth_manager_process.h"
#include "agent/am/support/loopback_listener.h"

namespace bm::agent {
namespace {

using testing::DevAuthManagerServer;
using testing::DevAuthManagerState;

// Two servers on one state directory: one with the CA-issued certificate (trusted
// through SSL_CERT_FILE, as a system-trusted server is), one self-signed.
class ServerCertProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The state comes first because both servers are started on its directory.
    state_ = new DevAuthManagerState();
    trusted_ = new DevAuthManagerServer(*state_);
    self_signed_ = new DevAuthManagerServer(*state_, {"--self-signed-server-cert"});
  }
  static void TearDownTestSuite() {
    // The servers go before the state, whose destructor deletes the directory they were started
    // on.
    delete self_signed_;
    delete trusted_;
    delete state_;
  }
  void SetUp() override { ::setenv("SSL_CERT_FILE", (state_->dir() / "ca-cert.pem").c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static std::string pem(const std::string& pair) { return state_->file(pair + "-cert.pem"); }

  static DevAuthManagerState* state_;
  static DevAuthManagerServer* trusted_;
  static DevAuthManagerServer* self_signed_;
};
DevAuthManagerState* ServerCertProbe::state_ = nullptr;
DevAuthManagerServer* ServerCertProbe::trusted_ = nullptr;
DevAuthManagerServer* ServerCertProbe::self_signed_ = nullptr;

// Connections to it complete, but TLS never starts.
using SilentListener = testing::LoopbackListener;

TEST_F(ServerCertProbe, outcome_table) {
  enum class Want { Trusted, Pin, Approval };
  struct Case {
    std::string name;
    std::string endpoint;
    std::optional<std::string> accepted;
    Want want;
    bool warns;
  };
  // The accepted text matters only when the trust store says no: the second row passes a PEM that
  // does not match and still wants Trusted without a warning. A different but readable certificate
  // ("server" against the served "server-self-signed") needs approval with a warning, while text
  // that is not PEM needs it without one.
  std::vector<Case> cases{
      {"system-trusted", trusted_->endpoint(), std::nullopt, Want::Trusted, false},
      {"system-trusted with another accepted", trusted_->endpoint("localhost"), pem("server-self-signed"),
       Want::Trusted, false},
      {"self-signed, nothing accepted", self_signed_->endpoint(), std::nullopt, Want::Approval, false},
      {"self-signed, accepted before", self_signed_->endpoint(), pem("server-self-signed"), Want::Pin, false},
      {"certificate changed since acceptance", self_signed_->endpoint(), pem("server"), Want::Approval, true},
      {"accepted text not PEM", self_signed_->endpoint(), std::string("not pem"), Want::Approval, false},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto outcome = probe_and_verify_server_cert(c.endpoint, c.accepted);
    // The capture ends before the first assertion, because a failed ASSERT returns from the test
    // and would leave stderr redirected.
    std::string warned = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
    EXPECT_EQ(warned, c.warns ? "Warning: Server certificate has changed since last acceptance.\n" : "") << c.name;
    switch (c.want) {
      case Want::Trusted:
        EXPECT_TRUE(std::holds_alternative<ProbeTrusted>(*outcome)) << c.name;
        break;
      case Want::Pin: {
        auto* pin = std::get_if<ProbePin>(&*outcome);
        ASSERT_NE(pin, nullptr) << c.name;
        EXPECT_EQ(pin->pem, pem("server-self-signed")) << c.name;
        break;
      }
      case Want::Approval: {
        auto* approval = std::get_if<ProbeApprovalRequired>(&*outcome);
        ASSERT_NE(approval, nullptr) << c.name;
        EXPECT_EQ(approval->cert_info["common_name"], "dev-auth-manager.invalid") << c.name;
        EXPECT_EQ(approval->cert_info["pem"], pem("server-self-signed")) << c.name;
        std::string line = approval->line();
        EXPECT_TRUE(line.starts_with("CERT_APPROVAL_REQUIRED:{\"common_name\":")) << line;
        // The first newline must also be the last character, so the line breaks of the PEM have to
        // be escaped inside the JSON.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "exactly one line";
        // The prefix "CERT_APPROVAL_REQUIRED:" is 23 characters long, so the JSON starts at index
        // 23; the parser skips the newline at the end.
        EXPECT_EQ(nlohmann::json::parse(line.substr(23)), approval->cert_info);
        break;
      }
    }
  }
}

TEST_F(ServerCertProbe, system_trust_checks_chain_and_host_name) {
  EXPECT_TRUE(is_system_trusted(trusted_->endpoint("localhost")));
  EXPECT_FALSE(is_system_trusted(self_signed_->endpoint())) << "self-signed";
  DevAuthManagerServer other_address(*state_, {"--host", "127.0.0.2"});
  EXPECT_FALSE(is_system_trusted(other_address.endpoint())) << "address not in the certificate";
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(is_system_trusted(trusted_->endpoint())) << "CA not in the trust store";
}

TEST_F(ServerCertProbe, fetch_reads_the_end_entity_certificate_or_says_why_not) {
  auto der = fetch_server_certificate(self_signed_->endpoint());
  ASSERT_TRUE(der) << der.error().message;
  EXPECT_EQ(der_to_pem(*der), pem("server-self-signed"));

  struct Case {
    std::string name, endpoint, error;
  };
  std::string refused;
  {
    // The listener lives only in this scope: its destructor closes the port while the URL text
    // stays, which leaves an address where a connection is refused.
    SilentListener gone;
    refused = gone.url("https");
  }
  for (const auto& c : std::vector<Case>{
           {"no host", "file:///etc/hosts", "No host in URL"},
           {"not a URL", "https://a b", "Bad hostname"},
           {"nothing listening", refused, "Connection refused (os error 111)"},
       }) {
    auto fetched = fetch_server_certificate(c.endpoint);
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error().message, c.error) << c.name;
    // A plain bool carries no reason, so the failures that the fetch explains in words come out
    // here as false.
    EXPECT_FALSE(is_system_trusted(c.endpoint)) << c.name;
  }
}

TEST_F(ServerCertProbe, a_server_that_never_answers_fails_within_the_time_out) {
  SilentListener silent;
  // The kernel completes TCP connections from the listen backlog without an accept, so it is the
  // wait for the handshake that runs out, as the expected message shows.
  NetworkTimeouts quick{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(is_system_trusted(silent.url("https"), quick));
  auto fetched = fetch_server_certificate(silent.url("https"), quick);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "The TLS handshake timed out");
  // Without the bound both calls would wait forever; the margin is generous.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace bm::agent

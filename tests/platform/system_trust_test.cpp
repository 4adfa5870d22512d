// The system's trusted roots: OpenSSL's default paths here, the anchors of the system
// keychains on macOS, read from the security command (run here through a recording
// runner).
#include <gtest/gtest.h>

#include "common/pem.h"
#include "platform/macos/keychain_commands.h"
#include "platform/system_trust.h"
#include "support/recording_runner.h"
#include "support/test_pki.h"

namespace bm::platform {
namespace {

// Gives the binary form of a PEM text that holds exactly one certificate. Because it returns a
// value it cannot use ASSERT, so a bad input records a failure and yields an empty Der.
Der der_of(const std::string& pem) {
  auto certificates = load_certificates(pem);
  EXPECT_TRUE(certificates && certificates->size() == 1);
  return certificates && !certificates->empty() ? certificates->front() : Der{};
}

// OpenSSL finds the roots itself on this platform, so the result only sets a flag and carries no
// certificates of its own.
TEST(SystemTrust, here_is_openssls_default_paths_and_runs_nothing) {
  test::RecordingRunner runner(ProcessOutput{});
  auto roots = system_trust_roots(runner);
  ASSERT_TRUE(roots) << roots.error().message;
  EXPECT_TRUE(roots->default_paths);
  EXPECT_TRUE(roots->certificates.empty());
  EXPECT_TRUE(runner.calls().empty());
}

TEST(KeychainTrust, reads_the_self_signed_authorities_of_both_system_keychains) {
  test::TestCa organisation("Organisation Root");
  test::TestCa vendor("Vendor Root");
  // Signed by the organisation's root and not by itself, so it must be left out of the anchors.
  const std::string leaf = organisation.issue("server.example", test::with_dns({"server.example"})).cert_pem;
  // The vendor root comes last on purpose: it is found only if reading goes on past the leaf, the
  // public key block and the block whose base64 is valid but holds no certificate.
  const std::string output = organisation.cert_pem() + leaf +
                             "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" +
                             // A block that is no certificate inside.
                             "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + vendor.cert_pem();
  test::RecordingRunner runner(ProcessOutput{.exit_code = 0, .signal = 0, .standard_output = output, .standard_error = ""});
  auto roots = keychain_trust_roots(runner);
  ASSERT_TRUE(roots) << roots.error().message;
  // One command reads both keychains, so there is a single exit code to judge.
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{
                                {"/usr/bin/security", "find-certificate", "-a", "-p",
                                 "/System/Library/Keychains/SystemRootCertificates.keychain",
                                 "/Library/Keychains/System.keychain"}}));
  EXPECT_FALSE(roots->default_paths);
  // The anchors keep the order in which the command printed them.
  EXPECT_EQ(roots->certificates, (std::vector<Der>{der_of(organisation.cert_pem()), der_of(vendor.cert_pem())}));
}

TEST(KeychainTrust, a_damaged_block_ends_the_reading_and_a_failed_command_is_a_failure) {
  test::TestCa first("First Root");
  test::TestCa second("Second Root");
  // Exclamation marks are not base64, so the block itself cannot be read and parsing stops there.
  // The first root is kept and the second is never reached, unlike after a readable block that
  // merely holds no certificate.
  EXPECT_EQ(parse_keychain_anchors(first.cert_pem() + "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n" +
                                   second.cert_pem()),
            (std::vector<Der>{der_of(first.cert_pem())}));
  EXPECT_TRUE(parse_keychain_anchors("").empty());

  test::RecordingRunner refusing(
      ProcessOutput{.exit_code = 50, .signal = 0, .standard_output = "", .standard_error = "no such keychain"});
  // A non-zero exit is an error that carries the code and the command's text; it must not pass for
  // an empty set of roots.
  auto refused = keychain_trust_roots(refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "security find-certificate failed with exit code 50: no such keychain");
  // A command that never started gets different wording from one that ran and failed.
  test::RecordingRunner missing(fail("No such file or directory (os error 2)"));
  auto not_run = keychain_trust_roots(missing);
  ASSERT_FALSE(not_run);
  EXPECT_EQ(not_run.error().message, "Failed to run security: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace bm::platform

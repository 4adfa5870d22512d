// Certificate renewal against the development Authorization Manager, with certificates
// the test makes for chosen expiry dates.
#include "agent/am/certificate_renewal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/am/support/end_certificates.h"
#include "agent/am/support/registered_end.h"
#include "agent/base/agent_log.h"
#include "agent/support/captured_log.h"
#include "common/x509.h"
#include "support/temp_dir.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Shared by the fixture's renew() and by the test that calls a refusing server directly.
constexpr NetworkTimeouts kTimeouts{std::chrono::seconds(2), std::chrono::seconds(10)};

// Whole seconds, as certificates hold them, so day counts are exact.
Clock::time_point now_in_seconds() { return std::chrono::floor<std::chrono::seconds>(Clock::now()); }

// Reads the first certificate in the text, so any that follow it have no influence on the date.
Clock::time_point not_after_of(const std::string& pem) {
  auto certs = read_pem_certificates(pem);
  EXPECT_TRUE(certs && !certs->empty());
  return *certificate_not_after(*certs->front());
}

// Unreadable text or an empty certificate list gives false, as the checks run left to right before
// anything is dereferenced.
bool key_matches(const std::string& cert_pem, const std::string& key_pem) {
  auto certs = read_pem_certificates(cert_pem);
  auto key = read_pem_private_key(key_pem);
  return certs && !certs->empty() && key && private_key_matches(*certs->front(), **key);
}

// Counts the PUT requests in the development server's record, since renewal is the request sent
// with that method. The record keeps growing during a test, so callers compare with an earlier
// count or with the number of attempts so far.
std::size_t renewal_requests(const testing::DevAuthManagerState& state) {
  std::size_t count = 0;
  for (const auto& request : state.requests())
    if (request["method"] == "PUT") ++count;
  return count;
}

// Holds an end that is already registered with a development server. GoogleTest builds a new
// fixture object for each test, so stored credentials and recorded requests do not carry over from
// one test to the next.
class CertificateRenewal : public ::testing::Test {
 protected:
  // The logging level is a global. The expiry message is a DEBUG line and is expected at level 1,
  // and TearDown sets 2 so that later tests do not inherit this setting.
  void SetUp() override { DEBUG_BASE_WEBTRANSPORT_LOGGING_LEVEL = 1; }
  void TearDown() override { DEBUG_BASE_WEBTRANSPORT_LOGGING_LEVEL = 2; }

  // Gives the registered end a certificate (and key) of the test's making.
  testing::EndPair install_certificate(Clock::time_point not_after) {
    auto pair = testing::issue_end_certificate(end_.state, end_.uuid, not_after);
    // The UUID, server endpoint and stored CA certificates are passed on as they are; the
    // certificate and key are what changes. The CA text is dereferenced, so the end must already
    // be registered.
    auto stored = store().set_registration_data(end_.uuid, "pc", end_.server.endpoint(), pair.cert_pem, pair.key_pem,
                                                *store().ca_cert_pem);
    EXPECT_TRUE(stored);
    return pair;
  }

  EndRegistrationManager& store() { return *end_.store; }
  RefreshOutcome renew(Clock::time_point now) {
    // The current time is an argument, so a test decides how many days are left without waiting or
    // changing the clock.
    return check_and_renew_certificate(store(), end_.server.endpoint(), now, kTimeouts);
  }

  testing::RegisteredEnd end_;
};

// The threshold of 60 includes 60 itself and is applied to whole days. With 60 days and 23 hours
// left the count is 60, so renewal starts; with 61 days and an hour it is 61 and nothing is sent.
// Days are cut towards zero: 25 hours past expiry gives -1, where rounding down would give -2.
TEST_F(CertificateRenewal, renews_at_sixty_days_or_fewer) {
  struct Case {
    const char* name;
    Clock::duration left;
    long long want_days;
    bool want_renewal;
  } cases[] = {
      {"61 days and an hour", 61 * 24h + 1h, 61, false},
      {"60 days and 23 hours", 60 * 24h + 23h, 60, true},
      {"the last hour", 1h, 0, true},
      {"expired a day and an hour ago", -(24h + 1h), -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same instant dates the certificate and is passed to the check, so the time left is
    // exactly c.left.
    const Clock::time_point now = now_in_seconds();
    testing::EndPair old = install_certificate(now + c.left);
    // The cases share one server, so renewals from earlier cases are already in its record.
    const std::size_t puts_before = renewal_requests(end_.state);
    CapturedLog log;
    RefreshOutcome outcome = renew(now);
    EXPECT_TRUE(log.contains_line(
        fmt::format("[BASE WEBTRANSPORT] [DEBUG] [---] Client certificate expires in {} days", c.want_days)))
        << log.text();
    // Above the threshold nothing may happen beyond the DEBUG line: no request is sent and the
    // stored certificate stays.
    if (!c.want_renewal) {
      EXPECT_EQ(outcome, RefreshOutcome::Continue);
      EXPECT_EQ(renewal_requests(end_.state), puts_before);
      EXPECT_EQ(end_.stored().end_cert_pem, old.cert_pem);
      continue;
    }
    EXPECT_TRUE(log.contains_line(fmt::format(
        "[BASE WEBTRANSPORT] [INFO] [---] Certificate expires in {} days (threshold: 60), requesting renewal...",
        c.want_days)))
        << log.text();
    ASSERT_EQ(outcome, RefreshOutcome::Restart) << log.text();
    EXPECT_EQ(renewal_requests(end_.state), puts_before + 1);
    // What the restarted agent will read: a new certificate, its own key, a later end.
    EndRegistrationManager stored = end_.stored();
    ASSERT_TRUE(stored.end_cert_pem && stored.get_private_key());
    EXPECT_NE(*stored.end_cert_pem, old.cert_pem);
    EXPECT_TRUE(key_matches(*stored.end_cert_pem, *stored.get_private_key()));
    // A renewal has to move the expiry date forward, or the next check would ask again.
    EXPECT_GT(not_after_of(*stored.end_cert_pem), now + c.left);
    EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [INFO] [---] Registration updated with renewed certificate, "
                                  "restarting process to apply new TLS credentials..."));
  }
}

// A failed save must leave the certificate and key in memory as they were, and must not count as
// done. The answer is Continue, because a restart would only read credentials that were never
// stored.
TEST_F(CertificateRenewal, a_renewal_that_cannot_be_stored_keeps_the_old_credentials_and_is_asked_again) {
  testing::EndPair old = install_certificate(now_in_seconds() + 24h * 10);
  // The store's file can no longer be replaced.
  std::filesystem::remove(end_.registration_file());
  // A directory with an entry in it now stands at the file's path, so a file can be neither
  // written there nor renamed over it. The file has to be removed first, since a directory cannot
  // be created where a file exists.
  std::filesystem::create_directories(end_.registration_file() / "in-the-way");

  // Two rounds show that the failure does not stop later attempts. No renewal was sent before the
  // loop, so the number of PUT requests equals the tick: 1, then 2.
  for (int tick = 1; tick <= 2; ++tick) {
    CapturedLog log;
    EXPECT_EQ(renew(Clock::now()), RefreshOutcome::Continue) << log.text();
    EXPECT_EQ(store().end_cert_pem, old.cert_pem);
    // Certificate and key are both checked, because keeping one and replacing the other would
    // leave a pair that does not match.
    EXPECT_EQ(store().get_private_key(), old.key_pem);
    EXPECT_EQ(renewal_requests(end_.state), static_cast<std::size_t>(tick));
    bool reported = false;
    for (const auto& line : log.messages())
      reported |= line.starts_with(
          "[BASE WEBTRANSPORT] [ERROR] [---] Could not store the renewed certificate, keeping the current one: ");
    EXPECT_TRUE(reported) << log.text();
  }
}

// Passes reply bodies straight to process_renewal_response, so no renewal request is involved. A
// missing key, or one that is not a string, is reported as "no renewal issued" at INFO level. A
// complete pair that is unreadable, mismatched or not longer-lived is an ERROR. Either way the old
// credentials stay.
TEST_F(CertificateRenewal, renewal_replies_are_used_only_when_complete_and_consistent) {
  const Clock::time_point now = now_in_seconds();
  install_certificate(now + 24h * 10);
  // These two share the end and the expiry date, so combining the certificate of one with the key
  // of the other leaves the mismatch as the only reason to refuse.
  testing::EndPair later = testing::issue_end_certificate(end_.state, end_.uuid, now + 24h * 365);
  testing::EndPair other = testing::issue_end_certificate(end_.state, end_.uuid, now + 24h * 365);
  // Ends after 5 days while the stored certificate has 10 left, so the pair is valid in itself but
  // would shorten the validity.
  testing::EndPair earlier = testing::issue_end_certificate(end_.state, end_.uuid, now + 24h * 5);
  using nlohmann::json;
  const std::string no_renewal =
      "[BASE WEBTRANSPORT] [INFO] [---] Renewal response does not contain new certificate (no renewal issued)";
  const std::string not_used = "[BASE WEBTRANSPORT] [ERROR] [---] Renewed certificate not used, keeping the current one: ";
  struct Case {
    const char* name;
    std::string body;
    RefreshOutcome want;
    std::string want_line;  // a line that starts so
    std::string want_ca;    // the stored CA certificates afterwards
  } cases[] = {
      {"not JSON", "certificate", RefreshOutcome::Continue,
       "[BASE WEBTRANSPORT] [ERROR] [---] Failed to parse renewal response: ", *store().ca_cert_pem},
      {"no private key", json{{"certificate", later.cert_pem}}.dump(), RefreshOutcome::Continue, no_renewal,
       *store().ca_cert_pem},
      {"key not a string", json{{"certificate", later.cert_pem}, {"private_key", 5}}.dump(), RefreshOutcome::Continue,
       no_renewal, *store().ca_cert_pem},
      {"the key of another certificate", json{{"certificate", later.cert_pem}, {"private_key", other.key_pem}}.dump(),
       RefreshOutcome::Continue, not_used + "the new private key does not belong to the new certificate",
       *store().ca_cert_pem},
      {"a certificate that ends sooner", json{{"certificate", earlier.cert_pem}, {"private_key", earlier.key_pem}}.dump(),
       RefreshOutcome::Continue, not_used + "the new certificate does not expire later than the stored one",
       *store().ca_cert_pem},
      {"a certificate that is not one", json{{"certificate", "text"}, {"private_key", later.key_pem}}.dump(),
       RefreshOutcome::Continue, not_used + "the new certificate is unreadable", *store().ca_cert_pem},
      {"no CA certificates: the stored ones stay",
       json{{"certificate", later.cert_pem}, {"private_key", later.key_pem}}.dump(), RefreshOutcome::Restart,
       "[BASE WEBTRANSPORT] [INFO] [---] Received new certificate and private key from renewal", *store().ca_cert_pem},
      {"new CA certificates",
       json{{"certificate", later.cert_pem}, {"private_key", later.key_pem}, {"ca_certificates", "new CA"}}.dump(),
       RefreshOutcome::Restart, "[BASE WEBTRANSPORT] [INFO] [---] Received new certificate and private key from renewal",
       "new CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from a certificate with 10 days left. Without this the last case
    // would offer the certificate that the case before it had stored, and it would be refused for
    // not expiring later. The CA text is carried over from the store, so the case that replaces it
    // comes last.
    install_certificate(now + 24h * 10);
    // Read after the installation, so that any later difference comes from processing the reply.
    const std::string file_before = test::TempDir::read(end_.registration_file());
    const std::string cert_before = *store().end_cert_pem;
    CapturedLog log;
    EXPECT_EQ(process_renewal_response(store(), c.body, end_.server.endpoint()), c.want);
    bool seen = false;
    // Only the start of the line is compared, as a parse error adds details after the fixed text.
    for (const auto& line : log.messages()) seen |= line.starts_with(c.want_line);
    EXPECT_TRUE(seen) << log.text();
    EndRegistrationManager stored = end_.stored();
    EXPECT_EQ(stored.ca_cert_pem, c.want_ca);
    // When the reply is not used, the file must be unchanged byte for byte and the store in memory
    // must still hold its certificate.
    if (c.want == RefreshOutcome::Continue) {
      EXPECT_EQ(test::TempDir::read(end_.registration_file()), file_before);
      EXPECT_EQ(store().end_cert_pem, cert_before);
    } else {
      EXPECT_EQ(stored.end_cert_pem, later.cert_pem);
      EXPECT_EQ(stored.get_private_key(), later.key_pem);
      // The reply carries neither the UUID nor the name, so both must be taken over from the
      // existing registration.
      EXPECT_EQ(stored.end_uuid, end_.uuid);
      EXPECT_EQ(stored.end_name, "pc");
    }
  }
}

TEST_F(CertificateRenewal, refused_renewals_are_logged_and_leave_the_store_alone) {
  testing::EndPair old = install_certificate(now_in_seconds() + 24h * 10);
  // A second server on the same state, told to answer 503 on the path that renewal uses. The
  // registration itself stays as it was.
  testing::DevAuthManagerServer refusing(end_.state, {"--fail-path", "/api/registration/end/", "--fail-status", "503"});
  CapturedLog log;
  // Called directly because renew() uses the fixture's own server. A refused request leads to
  // Continue, so the agent goes on with the certificate it has.
  EXPECT_EQ(check_and_renew_certificate(store(), refusing.endpoint(), Clock::now(), kTimeouts),
            RefreshOutcome::Continue);
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [ERROR] [---] Certificate renewal failed: 503 Service Unavailable"))
      << log.text();
  // Compares what end_.stored() returns, not the store object that was passed to the call.
  EXPECT_EQ(end_.stored().end_cert_pem, old.cert_pem);
}

}  // namespace
}  // namespace bm::agent

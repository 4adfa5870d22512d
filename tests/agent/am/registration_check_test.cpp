// The registration check: a new end name is taken over, new CA certificates are stored
// and then ask for a restart.
#include "agent/am/registration_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/am/support/registered_end.h"
#include "agent/base/agent_log.h"
#include "agent/support/captured_log.h"
#include "support/temp_dir.h"

namespace bm::agent {
namespace {

constexpr NetworkTimeouts kTimeouts{std::chrono::seconds(2), std::chrono::seconds(10)};

// Runs the check of one registered end against its own development server. The tests look at
// store(), which the check works on, and at end_.stored() side by side, so a change that reaches
// one but not the other is noticed.
class RegistrationCheck : public ::testing::Test {
 protected:
  // Several tests expect DEBUG lines, which are written at level 1. The level is global, so
  // TearDown() sets it to 2 for whatever runs next.
  void SetUp() override { DEBUG_BASE_WEBTRANSPORT_LOGGING_LEVEL = 1; }
  void TearDown() override { DEBUG_BASE_WEBTRANSPORT_LOGGING_LEVEL = 2; }

  RefreshOutcome check() { return check_registration(store(), end_.server.endpoint(), kTimeouts); }
  EndRegistrationManager& store() { return *end_.store; }

  testing::RegisteredEnd end_;
};

TEST_F(RegistrationCheck, takes_over_a_new_end_name_once) {
  // Read before the check runs, because the check overwrites it and the expected log line quotes
  // the old name as well as the new one.
  const std::string old_name = store().end_name.value_or("");
  // Changes the name on the server's side; the store still holds the old one until check() fetches
  // it.
  end_.state.run({"rename-end", "--uuid", end_.uuid, "--name", "kitchen pc"});
  {
    // Confined to this block, so that the second capture below sees the lines of the second check
    // alone.
    CapturedLog log;
    EXPECT_EQ(check(), RefreshOutcome::Continue);
    EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [INFO] [---] End name updated: \"" + old_name +
                                  "\" -> \"kitchen pc\""))
        << log.text();
    EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [DEBUG] [---] Checking registration at " +
                                  end_.server.endpoint() + "/api/registration/end/" + end_.uuid));
  }
  EXPECT_EQ(store().end_name, "kitchen pc");
  EXPECT_EQ(end_.stored().end_name, "kitchen pc");
  // The next check compares with the name taken over.
  CapturedLog log;
  EXPECT_EQ(check(), RefreshOutcome::Continue);
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [DEBUG] [---] Registration check: end_name=\"kitchen pc\" (unchanged)"))
      << log.text();
}

TEST_F(RegistrationCheck, replies_change_only_what_they_carry) {
  ASSERT_TRUE(store().set_end_name("pc"));
  const std::string ca = *store().ca_cert_pem;
  // The bodies go straight to apply_registration_check(), without a server. A missing or null name
  // means "no news", but an empty string is a name and is taken over. Empty CA certificates are
  // ignored instead, so a reply cannot wipe the stored ones.
  struct Case {
    const char* name;
    std::string body;
    std::string want_name;
    std::string want_line;
  } cases[] = {
      {"no end_name", R"({"uuid":"x"})", "pc",
       "[BASE WEBTRANSPORT] [DEBUG] [---] Registration check: end_name=\"pc\" (unchanged)"},
      {"end_name not a string", R"({"end_name":null})", "pc",
       "[BASE WEBTRANSPORT] [DEBUG] [---] Registration check: end_name=\"pc\" (unchanged)"},
      {"empty end_name", R"({"end_name":""})", "", "[BASE WEBTRANSPORT] [INFO] [---] End name updated: \"pc\" -> \"\""},
      {"empty CA certificates", R"({"end_name":"pc","ca_certificates":""})", "pc",
       "[BASE WEBTRANSPORT] [DEBUG] [---] Registration check: end_name=\"pc\" (unchanged)"},
      {"CA certificates not a string", R"({"end_name":"pc","ca_certificates":7})", "pc",
       "[BASE WEBTRANSPORT] [DEBUG] [---] Registration check: end_name=\"pc\" (unchanged)"},
      {"not JSON", "<html>", "pc", "[BASE WEBTRANSPORT] [WARN] [---] Registration check: failed to parse response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each case, since the one with the empty name changes it and the later rows
    // expect to start from "pc".
    ASSERT_TRUE(store().set_end_name("pc"));
    CapturedLog log;
    EXPECT_EQ(apply_registration_check(store(), c.body), RefreshOutcome::Continue);
    EXPECT_TRUE(log.contains_line(c.want_line)) << log.text();
    EXPECT_EQ(end_.stored().end_name, c.want_name);
    EXPECT_EQ(end_.stored().ca_cert_pem, ca);
  }
}

TEST_F(RegistrationCheck, new_ca_certificates_are_stored_before_the_restart) {
  end_.state.run({"rotate-ca"});
  CapturedLog log;
  // Restart is the answer only once the new certificates are stored; a process started afresh
  // would otherwise load the old ones and be told to restart again.
  EXPECT_EQ(check(), RefreshOutcome::Restart);
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [INFO] [---] CA certificates updated from server, restarting to apply..."));
  // Compared as text, so the order counts: the rotated certificates come first, then the CA
  // certificate that was there before.
  const std::string bundle = end_.state.file("rotated-ca-certs.pem") + end_.state.file("ca-cert.pem");
  EXPECT_EQ(store().ca_cert_pem, bundle);
  EXPECT_EQ(end_.stored().ca_cert_pem, bundle);
}

TEST_F(RegistrationCheck, new_ca_certificates_that_cannot_be_stored_do_not_restart) {
  const std::string old_ca = *store().ca_cert_pem;
  end_.state.run({"rotate-ca"});
  std::filesystem::remove(end_.registration_file());
  // The path now belongs to a directory with something in it, so the file can neither be written
  // in place nor be renamed over it. This holds for root too, which file permissions would not
  // stop.
  std::filesystem::create_directories(end_.registration_file() / "in-the-way");
  // The second round shows that the failure left no trace in memory. Had the store kept the new
  // certificates, the next check would find nothing changed and stay silent; instead it tries and
  // reports again.
  for (int tick = 0; tick < 2; ++tick) {
    CapturedLog log;
    EXPECT_EQ(check(), RefreshOutcome::Continue);
    EXPECT_EQ(store().ca_cert_pem, old_ca);
    bool reported = false;
    for (const auto& line : log.messages())
      reported |= line.starts_with("[BASE WEBTRANSPORT] [ERROR] [---] Could not store the new CA certificates, not restarting: ");
    EXPECT_TRUE(reported) << log.text();
  }
}

TEST_F(RegistrationCheck, failures_are_warnings_and_change_nothing) {
  // The two rows fail at different steps: the first lets the token through and refuses the check,
  // the second already refuses the token, so the check is never sent.
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    std::string want_line;
  } cases[] = {
      {"refused", {"--fail-path", "/api/registration/end/", "--fail-status", "503"},
       "[BASE WEBTRANSPORT] [WARN] [---] Registration check failed: 503 Service Unavailable"},
      {"no token", {"--fail-path", "/auth/token", "--fail-status", "500"},
       "[BASE WEBTRANSPORT] [WARN] [---] Failed to obtain token for registration check"},
  };
  const std::string file_before = test::TempDir::read(end_.registration_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second server on the same state, so the end's identity and UUID are still known there and
    // the set failure is what decides the outcome.
    testing::DevAuthManagerServer failing(end_.state, c.server_args);
    CapturedLog log;
    EXPECT_EQ(check_registration(store(), failing.endpoint(), kTimeouts), RefreshOutcome::Continue);
    EXPECT_TRUE(log.contains_line(c.want_line)) << log.text();
  }
  // A token, then no answer to the check itself.
  testing::DevAuthManagerServer stalling(end_.state, {"--fail-path", "/api/registration/end/", "--stall-seconds", "5"});
  CapturedLog log;
  // Both time-outs are 2 seconds against a stall of 5, so the client gives up first. The 10
  // seconds in kTimeouts would outlast the stall.
  EXPECT_EQ(check_registration(store(), stalling.endpoint(), {std::chrono::seconds(2), std::chrono::seconds(2)}),
            RefreshOutcome::Continue);
  bool reported = false;
  for (const auto& line : log.messages()) reported |= line.starts_with("[BASE WEBTRANSPORT] [WARN] [---] Registration check error: ");
  EXPECT_TRUE(reported) << log.text();
  // One comparison after all three failures: none of them may have touched the file.
  EXPECT_EQ(test::TempDir::read(end_.registration_file()), file_before);
}

}  // namespace
}  // namespace bm::agent

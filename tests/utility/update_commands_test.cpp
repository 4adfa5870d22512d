// The update subcommands' dialogue, against the test update host.
#include "utility/cli/update_commands.h"

#include <sstream>

#include <gtest/gtest.h>

#include "utility/cli/progress_bar.h"
#include "utility/support/update_fixture.h"

namespace bm::utility::test {
namespace {

struct Dialogue {
  int code;
  std::string out;
  std::string err;
};

TEST(UpdateAnswer, only_yes_or_a_single_y_means_yes) {
  // Surrounding blanks, tabs and a carriage return are ignored; case matters for the word but not
  // for the letter, and a prefix such as ye is not enough.
  for (const char* yes : {"y", "Y", "yes", "  yes \t", " y\r"}) EXPECT_TRUE(is_yes_answer(yes)) << yes;
  for (const char* no : {"", " ", "YES", "Yes", "yep", "n", "no", "y y", "ye"}) EXPECT_FALSE(is_yes_answer(no)) << no;
}

TEST(ProgressLine, shows_bytes_percentage_and_rate) {
  // 512 KiB of 1 MiB is 50%, so 5 of the 10 cells are filled; 2048 bytes a second read as 2.0
  // KiB/s, while the small amounts below stay whole bytes.
  EXPECT_EQ(progress_line(512 * 1024, 1024 * 1024, 2048, 10), "[#####     ] 512.0 KiB / 1.0 MiB  50% 2.0 KiB/s");
  EXPECT_EQ(progress_line(10, 10, 5, 4), "[####] 10 B / 10 B 100% 5 B/s");
}

TEST(ProgressBar, draws_nothing_when_not_on_a_terminal) {
  std::ostringstream out;
  ProgressBar bar(out, false);
  bar.show(1, 2);
  bar.finish();
  EXPECT_EQ(out.str(), "");
}

class UpdateCommandsTest : public UpdateFixture {
 protected:
  // Runs one command with a new Updater, so nothing carries over between runs but what the update
  // host serves and the updates directory holds.
  Dialogue run(bool apply, bool yes = false, const std::string& input = "", bool wait_for_installer = false) {
    std::istringstream in(input);
    std::ostringstream out, err;
    Terminal terminal{in, out, err, false};
    UpdateSettings s = settings();
    s.wait_for_installer = wait_for_installer;
    Updater updater(s);
    int code = apply ? run_update_apply(updater, yes, terminal) : run_update_check(updater, terminal);
    // The command may return while the installer is still running; waiting here lets it finish
    // before updater is destroyed.
    if (apply) eventually([&] { return updater.install_status().state != "installing"; });
    return {code, out.str(), err.str()};
  }
};

TEST_F(UpdateCommandsTest, check_reports_the_latest_version) {
  // The version offered equals current_version in settings(), so it is no update.
  publish_offer({.version = "1.2.2", .package = fake_package("exit 0")});
  Dialogue r = run(false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Current version: 1.2.2\nThis is the latest version.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(UpdateCommandsTest, check_reports_a_security_update_with_its_notes) {
  Offer offer{.package = fake_package("exit 0")};
  std::string body = manifest_for(offer);
  // Replaces all 16 characters of the old member before signing, so the signature matches. Only
  // the manifest is published: a check needs no package.
  body.replace(body.find("\"security\":false"), 16, "\"security\":true");
  publish_manifest(body);
  Dialogue r = run(false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string("Current version: 1.2.2\nVersion 9.9.9 is available (security update).\n") +
                       "Release notes: https://" + BM_UPDATE_HOST + "/notes/9.9.9\nRun 'update-apply' to install it.\n");
}

TEST_F(UpdateCommandsTest, a_failed_check_goes_to_standard_error_with_exit_code_0) {
  // Nothing is published, so the host answers 404; apply too ends with code 0, as it never got as
  // far as an offer.
  for (bool apply : {false, true}) {
    Dialogue r = run(apply);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Current version: 1.2.2\n");
    EXPECT_EQ(r.err, std::string("Update check failed: https://") + BM_UPDATE_HOST + kManifestPath +
                         " returned 404 Not Found\n");
  }
}

TEST_F(UpdateCommandsTest, apply_asks_and_goes_on_only_on_yes) {
  publish_offer({.package = fake_package("exit 0")});
  const std::string offer =
      std::string("Current version: 1.2.2\nVersion 9.9.9 is available.\nRelease notes: https://") + BM_UPDATE_HOST +
      "/notes/9.9.9\nRun 'update-apply' to install it.\n";
  const std::string question = "Install version 9.9.9 now? Active channels will be interrupted. [y/N] ";
  const std::string started = "Downloading and verifying version 9.9.9...\nThe installer for version 9.9.9 has been started.\n";
  for (const char* answer : {"y\n", "Y\n", "  yes \n"}) {
    Dialogue r = run(true, false, answer);
    EXPECT_EQ(r.code, 0) << answer;
    EXPECT_EQ(r.out, offer + question + started) << answer;
  }
  // The last input is empty: end of input counts as no, like an empty line.
  for (const char* answer : {"YES\n", "Yes\n", "yep\n", "\n", ""}) {
    Dialogue r = run(true, false, answer);
    EXPECT_EQ(r.code, 0) << answer;
    EXPECT_EQ(r.out, offer + question + "Cancelled.\n") << answer;
  }
  // With yes set the question is left out, and the empty input does not cancel.
  Dialogue yes = run(true, true);
  EXPECT_EQ(yes.out, offer + started);
}

TEST_F(UpdateCommandsTest, apply_without_an_offer_asks_nothing) {
  publish_offer({.version = "1.0.0", .package = fake_package("exit 0")});
  // 1.0.0 is older than 1.2.2. The waiting y would accept a question, so the exact output proves
  // that none was asked.
  Dialogue r = run(true, false, "y\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Current version: 1.2.2\nThis is the latest version.\n");
}

TEST_F(UpdateCommandsTest, a_failed_apply_is_reported_with_exit_code_1) {
  const std::string package = fake_package("exit 0");
  // The size still matches, so the digest alone makes the download fail.
  publish_offer({.package = package, .sha256 = sha256_hex("something else")});
  Dialogue r = run(true, true);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Update failed: the installer does not match the SHA-256 in the manifest\n");
  std::error_code ec;
  // is_empty gives false on an error, so this also requires that the directory exists.
  EXPECT_TRUE(std::filesystem::is_empty(home_ / "updates", ec));
}

// An installer that is waited for (dpkg) ends the command with its outcome: exit code 1
// and its reason when it failed.
TEST_F(UpdateCommandsTest, apply_waits_for_a_prompt_installer_and_reports_its_outcome) {
  // Two lines drive the fake installer here: the exit code, and the text that has to come back as
  // the reason.
  publish_offer({.package = fake_package("exit 1\nsay dependency problems - leaving unconfigured")});
  Dialogue failed = run(true, true, "", true);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err,
            "Update failed: the installer exited with code 1: fake-installer: dependency problems - leaving "
            "unconfigured\n");
  EXPECT_EQ(failed.out.find("has been started"), std::string::npos) << failed.out;

  publish_offer({.package = fake_package("exit 0")});
  Dialogue installed = run(true, true, "", true);
  EXPECT_EQ(installed.code, 0);
  EXPECT_TRUE(installed.out.ends_with("Downloading and verifying version 9.9.9...\nVersion 9.9.9 has been installed.\n"))
      << installed.out;
}

}  // namespace
}  // namespace bm::utility::test

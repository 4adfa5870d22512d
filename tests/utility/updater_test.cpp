// The updater against an HTTPS update host at the build's host name, in namespaces of
// the test's own.
#include "utility/updater/updater.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/installer.h"
#include "utility/support/update_fixture.h"

namespace bm::utility::test {
namespace {

using namespace std::chrono_literals;

// Fetch errors quote the full URL, so the expected messages are built from the same host and path
// that the fixture serves.
const std::string kManifestUrl = std::string("https://") + BM_UPDATE_HOST + kManifestPath;

// Polled through eventually() after a successful apply(), because the installer may still be
// running when apply() returns. Anything but "installing" counts as finished, "idle" and "failed"
// included, so a test that cares about the outcome has to check the state afterwards.
bool finished(const Updater& updater) { return updater.install_status().state != "installing"; }

// Files in the updates directory (none when it does not exist).
std::vector<std::string> update_files(const bm::test::TempDir& home) {
  std::vector<std::string> names;
  // With an error code the constructor gives an end iterator for a missing directory, so the loop
  // is skipped and no exception ends the test.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home / "updates", ec))
    names.push_back(entry.path().filename());
  return names;
}

class UpdaterTest : public UpdateFixture {};

TEST_F(UpdaterTest, check_reports_the_signed_offer) {
  publish_offer({.package = fake_package("exit 0")});
  Updater updater(settings());
  UpdateStatus status = updater.check();
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(status.current_version, "1.2.2");
  EXPECT_EQ(status.latest_version, "9.9.9");
  EXPECT_TRUE(status.update_available);
  // The size of a package made by fake_package() when no size is passed; the stall test below asks
  // for 64 * 1024 instead.
  EXPECT_EQ(status.package_size, 4096u);
  EXPECT_EQ(status.notes_url, std::string("https://") + BM_UPDATE_HOST + "/notes/9.9.9");
  EXPECT_EQ(status.install.state, "idle");
}

TEST_F(UpdaterTest, manifest_may_be_exactly_the_limit_but_not_one_byte_more) {
  Offer offer{.package = fake_package("exit 0")};
  std::string body = manifest_for(offer);
  // Spaces after a JSON value are still valid JSON, so the padding reaches 256 * 1024 = 262144
  // bytes without changing the offer. It is added before publishing because check() accepts only a
  // manifest whose signature matches the bytes served.
  body.resize(262'144, ' ');
  publish_manifest(body);
  Updater updater(settings());
  EXPECT_EQ(updater.check().error, std::nullopt);

  // 262145 bytes. The updater is the one that has just succeeded, so this also shows that each
  // check() fetches the manifest again.
  body.push_back(' ');
  publish_manifest(body);
  EXPECT_EQ(updater.check().error, kManifestUrl + " is larger than expected");
}

TEST_F(UpdaterTest, a_redirect_is_refused_not_followed) {
  Offer offer{.package = fake_package("exit 0")};
  host_->route(kManifestPath, [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/elsewhere/manifest.json", 301);
  });
  // A complete manifest waits at the target, so following the redirect would be noticed: the count
  // of 0 below shows that the target was not even contacted.
  host_->serve("/elsewhere/manifest.json", manifest_for(offer));
  Updater updater(settings());
  UpdateStatus status = updater.check();
  EXPECT_EQ(status.error, kManifestUrl + " returned 301 Moved Permanently");
  EXPECT_EQ(status.latest_version, std::nullopt);
  EXPECT_FALSE(status.update_available);
  EXPECT_EQ(host_->requests("/elsewhere/manifest.json"), 0);
}

TEST_F(UpdaterTest, an_unsigned_or_badly_signed_manifest_is_refused_before_any_download) {
  Offer offer{.package = fake_package("exit 0")};
  const std::string body = manifest_for(offer);
  // The package is really available, which gives the count of 0 at the end its meaning: nothing
  // but the refused signature keeps it from being downloaded.
  host_->serve(kPackagePath, offer.package);
  struct Case {
    const char* name;
    std::optional<std::string> signature;  // nullopt: none is served
    std::string error;
  };
  // One flipped bit keeps the length, so this case gets past the size limit and fails in
  // verification.
  std::string tampered = key_.sign(body);
  tampered[0] ^= 0x40;
  // The signature by another key is well formed and fails only in verification. The long one is a
  // good signature plus a single byte, and that is reported as a failed fetch, because the size
  // limit applies before anything is verified.
  const Case cases[] = {
      {"missing", std::nullopt,
       "the manifest signature cannot be fetched: " + kManifestUrl + ".sig returned 404 Not Found"},
      {"tampered", tampered, "the manifest signature is not valid"},
      {"other key", SigningKey().sign(body), "the manifest signature is not valid"},
      {"too long", key_.sign(body) + "x", "the manifest signature cannot be fetched: " + kManifestUrl +
                                              ".sig is larger than expected"},
  };
  // The host is shared by all cases, so each pass sets the signature route anew, with either
  // content or a 404; otherwise a case would see the signature of the one before it.
  for (const auto& c : cases) {
    host_->serve(kManifestPath, body);
    if (c.signature) host_->serve(std::string(kManifestPath) + ".sig", *c.signature);
    else host_->route(std::string(kManifestPath) + ".sig", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
    });
    Updater updater(settings());
    EXPECT_EQ(updater.check().error, c.error) << c.name;
    // Other tests call apply() with no check() before it, so it has to fetch and verify the
    // manifest on its own account and must end with the same error.
    auto applied = updater.apply("9.9.9");
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().message, c.error) << c.name;
  }
  EXPECT_EQ(host_->requests(kPackagePath), 0);
}

// Nothing is published, so the manifest request itself gets the 404. Comparing the whole JSON
// shows that no offer field is filled in beside the error.
TEST_F(UpdaterTest, a_failed_fetch_leaves_only_the_error_and_the_install_status) {
  Updater updater(settings());
  EXPECT_EQ(to_json(updater.check()).dump(),
            R"({"current_version":"1.2.2","latest_version":null,"update_available":false,"security":false,)"
            R"("notes_url":null,"package_size":null,"error":")" + kManifestUrl + R"( returned 404 Not Found",)"
            R"("install":{"state":"idle","version":null,"error":null,"reboot_required":false}})");
}

TEST_F(UpdaterTest, apply_installs_and_a_later_release_can_still_be_applied) {
  // The text is a script for the fake installer: its first line says how to end, here with exit
  // code 0.
  const std::string package = fake_package("exit 0");
  publish_offer({.package = package});
  Updater updater(settings());
  auto applied = updater.apply("9.9.9");
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->version, "9.9.9");
  // False because apply() returns while the installer is still at work; the outcome is then read
  // from install_status().
  EXPECT_FALSE(applied->installed);
  ASSERT_TRUE(eventually([&] { return finished(updater); }));
  InstallStatus done = updater.install_status();
  EXPECT_EQ(done.state, "installed");
  EXPECT_EQ(done.version, "9.9.9");
  EXPECT_EQ(done.error, std::nullopt);

  const auto saved = home_ / "updates/BrindleMoors-End-9.9.9.deb";
  EXPECT_EQ(bm::test::TempDir::read(saved), package);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The mask 077 keeps the group and other bits: 0600 leaves 0, while 0644 would leave 044 and
  // fail.
  EXPECT_EQ(st.st_mode & 077, 0u) << "readable by others";
  // The fake installer notes its arguments beside the package, one per line, which shows that it
  // was given the full path of the saved file.
  EXPECT_EQ(bm::test::TempDir::read(saved.string() + ".args"), "--install\n" + saved.string() + "\n");

  // The installed version is no longer offered; a newer one is.
  UpdateStatus after = updater.check();
  EXPECT_FALSE(after.update_available);
  EXPECT_EQ(after.install.state, "installed");
  // The host still serves 9.9.9 and the updater was set up as 1.2.2, so this refusal can only come
  // from the updater taking its own finished installation into account.
  auto again = updater.apply("9.9.9");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no update is available");

  // 9.9.10 is newer only when the parts are compared as numbers; compared as text, "10" would sort
  // before "9".
  publish_offer({.version = "9.9.10", .package = fake_package("exit 0")});
  EXPECT_TRUE(updater.check().update_available);
  auto later = updater.apply("9.9.10");
  ASSERT_TRUE(later) << later.error().message;
  ASSERT_TRUE(eventually([&] { return finished(updater); }));
  EXPECT_EQ(updater.install_status().version, "9.9.10");
}

TEST_F(UpdaterTest, a_failed_installation_is_recorded_and_can_be_retried) {
  struct Case {
    const char* first_line;
    const char* error;
  };
  // The two ways a process can end badly: with a non-zero exit code, or by a signal, which leaves
  // no code to report.
  const Case cases[] = {
      {"exit 1", "the installer exited with code 1"},
      {"kill", "the installer was terminated"},
  };
  // Shared by both cases on purpose: the second apply() succeeds only if the first failure ended
  // the running update and left 9.9.9 on offer.
  Updater updater(settings());
  for (const auto& c : cases) {
    publish_offer({.package = fake_package(c.first_line)});
    auto applied = updater.apply("9.9.9");
    ASSERT_TRUE(applied) << c.first_line << ": " << applied.error().message;
    ASSERT_TRUE(eventually([&] { return finished(updater); })) << c.first_line;
    InstallStatus failed = updater.install_status();
    EXPECT_EQ(failed.state, "failed") << c.first_line;
    EXPECT_EQ(failed.version, "9.9.9") << c.first_line;
    EXPECT_EQ(failed.error, c.error) << c.first_line;
  }
}

// dpkg ends within moments: the updater waits for it, so that its outcome, and the
// reason it gives for a failure, come with the answer to apply.
TEST_F(UpdaterTest, a_prompt_installer_is_waited_for_and_its_reason_reported) {
  UpdateSettings waited = settings();
  waited.wait_for_installer = true;
  Updater updater(waited);
  // The first line sets the exit code and each "say" line is something the fake installer prints.
  // The reason below holds the first printed line only, so "more" must not appear in it.
  publish_offer({.package = fake_package("exit 2\nsay the package is broken: line 1\nsay more")});
  auto failed = updater.apply("9.9.9");
  ASSERT_FALSE(failed);
  const std::string reason = "the installer exited with code 2: fake-installer: the package is broken: line 1";
  EXPECT_EQ(failed.error().message, reason);
  EXPECT_EQ(updater.install_status().state, "failed");
  EXPECT_EQ(updater.install_status().error, reason);

  // The same updater tries again after its failure, now with a package that installs.
  publish_offer({.package = fake_package("exit 0")});
  auto installed = updater.apply("9.9.9");
  ASSERT_TRUE(installed) << installed.error().message;
  // Here the outcome is known when apply() returns, so installed is already true and no polling is
  // needed, unlike in the tests that do not wait.
  EXPECT_TRUE(installed->installed);
  EXPECT_EQ(updater.install_status().state, "installed");
  EXPECT_FALSE(updater.check().update_available);
}

// The product's own settings on this system, the real dpkg included, on a package that
// is no Debian archive: dpkg refuses it at once, and its reason is the answer.
TEST_F(UpdaterTest, dpkg_is_waited_for_and_its_refusal_is_the_answer) {
  // Only the two installer settings are replaced; the rest still come from the fixture, so the
  // package is downloaded from the test host.
  UpdateSettings s = settings();
  s.installer_argv = platform::system_installer_argv;
  s.wait_for_installer = platform::installer_ends_promptly();
  Updater updater(s);
  publish_offer({.package = fake_package("not a Debian archive")});
  auto applied = updater.apply("9.9.9");
  ASSERT_FALSE(applied) << "dpkg was reported as started";
  const std::string& message = applied.error().message;
  // The exit code and the wording after it are dpkg's own, so only the fixed start and the
  // program's name in the reason are compared.
  EXPECT_TRUE(message.starts_with("the installer exited with code ")) << message;
  EXPECT_NE(message.find(": dpkg"), std::string::npos) << message;
  EXPECT_EQ(updater.install_status().state, "failed");
  EXPECT_EQ(updater.install_status().error, message);
}

TEST_F(UpdaterTest, a_package_that_differs_from_the_manifest_is_refused_and_removed) {
  const std::string package = fake_package("exit 0");
  struct Case {
    const char* name;
    std::string served;
    std::string sha256;
    const char* error;
  };
  // Each case fails at a different point: too few bytes, too many bytes, and the right number of
  // bytes with another digest. The first two carry the digest of the whole package, so the size is
  // what their messages must name.
  const Case cases[] = {
      {"one byte short", package.substr(0, package.size() - 1), sha256_hex(package),
       "the installer is smaller than the manifest says"},
      {"one byte long", package + "#", sha256_hex(package), "the installer is larger than the manifest says"},
      {"other digest", package, sha256_hex("other"), "the installer does not match the SHA-256 in the manifest"},
  };
  Updater updater(settings());
  for (const auto& c : cases) {
    publish_offer({.package = package, .sha256 = c.sha256});
    // Must come after publish_offer(), which serves the package it describes. Only the served
    // bytes are replaced, so the manifest keeps the true size.
    host_->serve(kPackagePath, c.served);
    auto applied = updater.apply("9.9.9");
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().message, c.error) << c.name;
    EXPECT_TRUE(update_files(home_).empty()) << c.name;
    // The installer was never started, so the state stays "idle" and does not become "failed"; the
    // rejected file is gone as well.
    EXPECT_EQ(updater.install_status().state, "idle") << c.name;
  }
}

TEST_F(UpdaterTest, an_upper_case_digest_matches_and_an_existing_file_is_replaced) {
  const std::string package = fake_package("exit 0");
  std::string upper = sha256_hex(package);
  // std::toupper() is undefined for negative values other than EOF, hence the cast to unsigned
  // char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish_offer({.package = package, .sha256 = upper});
  std::filesystem::create_directories(home_ / "updates");
  // Uses the very name the download is saved under, so apply() meets an existing file and has to
  // replace its content entirely.
  home_.write("updates/BrindleMoors-End-9.9.9.deb", "stale");
  Updater updater(settings());
  auto applied = updater.apply("9.9.9");
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(bm::test::TempDir::read(home_ / "updates/BrindleMoors-End-9.9.9.deb"), package);
  EXPECT_TRUE(eventually([&] { return finished(updater); }));
}

TEST_F(UpdaterTest, apply_refuses_a_version_that_is_no_longer_offered) {
  publish_offer({.package = fake_package("exit 0")});
  Updater updater(settings());
  // The caller names the version it was shown. With 9.9.9 on offer, asking for 9.9.8 is refused
  // once the manifest is read and before the package is requested.
  auto applied = updater.apply("9.9.8");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "the available version changed to 9.9.9; check for updates again");
  EXPECT_EQ(host_->requests(kPackagePath), 0);
  EXPECT_TRUE(updater.apply("9.9.9")) << "the refusal left the update flag set";
  EXPECT_TRUE(eventually([&] { return finished(updater); }));
}

TEST_F(UpdaterTest, a_second_apply_while_one_runs_is_refused_at_once) {
  // The package download stays open until *release is set, which holds the first apply() in
  // progress for as long as the test needs.
  auto release = publish_held_offer();
  Updater updater(settings());
  // A Result must hold something from the start; this text would show up below if the thread never
  // stored its own result.
  Result<AppliedUpdate> first = fail("not run");
  std::thread runner([&] { first = updater.apply("9.9.9"); });
  // One package request means that the first apply() is past its checks and inside the download,
  // so the second call surely overlaps it.
  ASSERT_TRUE(eventually([&] { return host_->requests(kPackagePath) == 1; }));
  auto second = updater.apply("9.9.9");
  *release = true;
  // The runner thread writes first, so it may be read only after the join.
  runner.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "an update is already in progress");
  ASSERT_TRUE(first) << first.error().message;
  // Still one request: the refused call did not start a download of its own.
  EXPECT_EQ(host_->requests(kPackagePath), 1);
  EXPECT_TRUE(eventually([&] { return finished(updater); }));
}

TEST_F(UpdaterTest, a_download_that_stops_sending_is_given_up_but_a_slow_one_is_not) {
  const std::string package = fake_package("exit 0", 64 * 1024);
  publish_offer({.package = package});
  UpdateSettings quick = settings();
  // Limits the time without new data, not the length of the whole download; the two routes below
  // fall on either side of that difference.
  quick.download_pause_limit = 1500ms;

  host_->route(kPackagePath, [this, package](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(package.size(), "application/octet-stream",
                                  [this, package](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // The first call sends half the package. The next one sends
                                    // nothing and keeps the connection open until the host stops,
                                    // or for 30 s at most, because closing it would look like a
                                    // broken transfer and not like a stall.
                                    if (offset > 0) {
                                      eventually([&] { return host_->stopping(); }, 30s);
                                      return false;
                                    }
                                    sink.write(package.data(), package.size() / 2);
                                    return true;
                                  });
  });
  Updater stalled(quick);
  auto applied = stalled.apply("9.9.9");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "the installer download stalled");
  EXPECT_TRUE(update_files(home_).empty());

  host_->route(kPackagePath, [package](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(package.size(), "application/octet-stream",
                                  [package](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // 64 KiB in pieces of 16 KiB makes four pauses of 500 ms,
                                    // about 2 s in all. That is more than the 1500 ms limit, yet
                                    // no single pause comes near it, so the download must succeed.
                                    std::this_thread::sleep_for(500ms);
                                    sink.write(package.data() + offset, std::min<std::size_t>(16 * 1024, package.size() - offset));
                                    return true;
                                  });
  });
  Updater slow(quick);
  auto steady = slow.apply("9.9.9");
  EXPECT_TRUE(steady) << steady.error().message;
  EXPECT_TRUE(eventually([&] { return finished(slow); }));
}

TEST_F(UpdaterTest, a_manifest_that_trickles_in_is_cut_off_by_its_time_limit) {
  const std::string body = manifest_for({.package = fake_package("exit 0")});
  // Handlers may outlive the test body (until the host stops), so they hold copies.
  host_->route(kManifestPath, [this, body](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(body.size(), "application/json",
                                  [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // One byte every 200 ms means that about 7 bytes have arrived
                                    // after 1500 ms. Data never stops coming, so only a limit on
                                    // the whole transfer can end it.
                                    std::this_thread::sleep_for(200ms);
                                    sink.write(body.data() + offset, 1);
                                    // Returning false once the host is stopping ends this handler
                                    // early; otherwise it would go on until the whole body had
                                    // been sent.
                                    return !host_->stopping();
                                  });
  });
  UpdateSettings quick = settings();
  quick.manifest_time_limit = 1500ms;
  Updater updater(quick);
  EXPECT_EQ(updater.check().error, std::string("timed out contacting ") + BM_UPDATE_HOST);
}

TEST_F(UpdaterTest, a_refused_package_download_names_the_status) {
  publish_offer({.package = fake_package("exit 0")});
  // Replaces the package route only. The manifest and its signature stay good, so the error has to
  // come from the download step.
  host_->route(kPackagePath, [](const httplib::Request&, httplib::Response& response) { response.status = 403; });
  Updater updater(settings());
  auto applied = updater.apply("9.9.9");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "the installer download returned 403 Forbidden");
  EXPECT_TRUE(update_files(home_).empty());
}

}  // namespace
}  // namespace bm::utility::test

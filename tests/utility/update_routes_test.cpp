// The update, manual and shutdown routes over a real `serve` of the utility's test build,
// whose updater talks to the test update host.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "utility/api/manual_routes.h"
#include "utility/support/serve_process.h"
#include "utility/support/update_fixture.h"

namespace bm::utility::test {
namespace {

using bm::test::HttpReply;
using bm::test::ServeProcess;

// Runs the server inside the update host's namespaces: the base SetUp moves this thread there, so
// the child process it starts sees the private hosts file and the mount made here. The order in
// SetUp matters: host, trust files, home directory, then server.
class UpdateRoutesTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    // A failed ASSERT or a skip in the base SetUp only returns from that function, so the state is
    // checked here.
    if (HasFatalFailure() || IsSkipped()) return;
    // The test build reads whom to trust from here when it starts.
    std::filesystem::create_directories(BM_TEST_TRUST_DIR);
    std::filesystem::copy_file(host_->ca_file(), BM_TEST_TRUST_DIR "/ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    // The temporary stream is closed at the end of this statement, so the key is in the file
    // before the server starts.
    std::ofstream(BM_TEST_TRUST_DIR "/signing.pub") << key_.public_key_base64() << "\n";
    // The home directory on a tmpfs of this test's own mount namespace.
    ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
    server_ = std::make_unique<ServeProcess>(std::vector<std::string>{}, BM_UTILITY_TEST_BUILD);
    ASSERT_TRUE(server_->ready()) << server_->output();
  }
  void TearDown() override {
    server_.reset();
    ::umount2("/var/lib", MNT_DETACH);
  }

  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
    // An exchange without a reply becomes a default HttpReply, so the test goes on to its
    // expectations instead of reading an empty optional.
    return bm::test::http_exchange(server_->port(), server_->request(method, path, headers, body)).value_or(HttpReply{});
  }

  std::unique_ptr<ServeProcess> server_;
};

TEST_F(UpdateRoutesTest, check_status_and_apply_follow_an_installation) {
  publish_offer({.package = fake_package("exit 0")});
  HttpReply check = call("GET", "/api/update/check");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.header("content-type"), "application/json");
  // 4096 is the default size of fake_package, and the idle install state shows that a check starts
  // nothing.
  EXPECT_EQ(check.body, fmt::format(R"({{"current_version":"1.2.2","latest_version":"9.9.9","update_available":true,)"
                                    R"("security":false,"notes_url":"https://{}/notes/9.9.9","package_size":4096,)"
                                    R"("error":null,"install":{{"state":"idle","version":null,"error":null,)"
                                    R"("reboot_required":false}}}})",
                                    BM_UPDATE_HOST));

  // The request names the version to install; 9.9.8 is not the 9.9.9 on offer, so it is refused,
  // and the request count shows that nothing was downloaded.
  HttpReply changed = call("POST", "/api/update/apply", R"({"version":"9.9.8"})");
  EXPECT_EQ(changed.status, 500);
  EXPECT_EQ(changed.body,
            R"({"success":false,"error":"the available version changed to 9.9.9; check for updates again"})");
  EXPECT_EQ(host_->requests(kPackagePath), 0);

  // A request without its field is 400, whereas a refusal by the updater is 500.
  HttpReply missing = call("POST", "/api/update/apply", R"({})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("missing field `version`"), std::string::npos) << missing.body;

  HttpReply applied = call("POST", "/api/update/apply", R"({"version":"9.9.9"})");
  EXPECT_EQ(applied.status, 200);
  // dpkg is waited for on this system: the answer comes once it has ended.
  EXPECT_EQ(applied.body, R"({"success":true,"message":"Version 9.9.9 has been installed"})");
  std::string status;
  // The last body is kept outside the lambda, for the failure message and the exact comparison
  // below.
  EXPECT_TRUE(eventually([&] {
    status = call("GET", "/api/update/status").body;
    return status.find("\"installing\"") == std::string::npos;
  })) << status;
  EXPECT_EQ(status, R"({"state":"installed","version":"9.9.9","error":null,"reboot_required":false})");
}

TEST_F(UpdateRoutesTest, a_second_apply_while_one_downloads_gets_the_updaters_refusal) {
  auto release = publish_held_offer();
  HttpReply first;
  // The first apply stays unanswered until the download is released, so it needs a thread of its
  // own.
  std::thread runner([&] { first = call("POST", "/api/update/apply", R"({"version":"9.9.9"})"); });
  // The host counts a request before its handler waits, so a count of 1 means the download is
  // under way.
  ASSERT_TRUE(eventually([&] { return host_->requests(kPackagePath) == 1; }));
  HttpReply second = call("POST", "/api/update/apply", R"({"version":"9.9.9"})");
  *release = true;
  // Joined before first is read, as the thread writes it.
  runner.join();
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body, R"({"success":false,"error":"an update is already in progress"})");
  EXPECT_EQ(first.status, 200);
}

TEST_F(UpdateRoutesTest, no_manual_beside_the_test_build_is_404_and_shutdown_ends_the_process) {
  HttpReply manual = call("POST", "/api/manual");
  EXPECT_EQ(manual.status, 404);
  EXPECT_EQ(manual.body, R"({"success":false,"error":"User manual not found"})");

  // GET only shows a page; the POST that follows is still answered.
  HttpReply page = call("GET", "/api/shutdown");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);

  HttpReply bye = call("POST", "/api/shutdown");
  EXPECT_EQ(bye.status, 200);
  EXPECT_EQ(bye.body, R"({"success":true,"message":"Shutting down"})");
  // The reply arrived first; the process must then end by itself with exit code 0, after which a
  // request gets no reply.
  EXPECT_EQ(server_->process().wait_for_exit(10000), 0);
  EXPECT_FALSE(bm::test::http_exchange(server_->port(), server_->request("GET", "/api/version")));
}

TEST(ManualPath, prefers_the_bundle_resources_and_never_looks_elsewhere) {
  bm::test::TempDir temp;
  std::filesystem::create_directories(temp / "App/Contents/MacOS");
  std::filesystem::create_directories(temp / "App/Contents/Resources");
  // Never created: only the path is used to find the manual.
  const auto executable = temp / "App/Contents/MacOS/brindlemoors-end-utility";
  EXPECT_EQ(find_manual_path(executable), std::nullopt);
  temp.write("App/Contents/MacOS/user_manual.html", "beside");
  EXPECT_EQ(find_manual_path(executable), temp / "App/Contents/MacOS/user_manual.html");
  // Both files exist now, and the one in Resources wins.
  temp.write("App/Contents/Resources/user_manual.html", "bundled");
  EXPECT_EQ(find_manual_path(executable), temp / "App/Contents/Resources/user_manual.html");
  // A manual in the working directory's docs/ is never taken.
  std::filesystem::create_directories(temp / "docs");
  temp.write("docs/user_manual.html", "cwd");
  std::filesystem::current_path(temp.path());
  // Nothing exists near this executable, so only the working directory could supply a manual.
  EXPECT_EQ(find_manual_path(temp / "Other/bin/brindlemoors-end-utility"), std::nullopt);
}

}  // namespace
}  // namespace bm::utility::test

/*
 * Ties a local update host to a signing key: SetUp starts the host, the publish functions put a
 * manifest, its signature and a package on its routes, and settings() describes an updater that
 * trusts them. A test publishes first and then runs an updater against the host. The small helpers
 * make package bytes, digests and timed waits.
 */
#include "utility/support/update_fixture.h"

#include <thread>

#include <fmt/format.h>

#include "common/sha256_stream.h"

namespace bm::utility::test {

std::string fake_package(const std::string& first_line, std::size_t size) {
  std::string bytes = first_line + "\n";
  // A first line longer than size is kept whole, as the length is never below what is already
  // there.
  bytes.resize(std::max(size, bytes.size()), '#');
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Stream digest;
  digest.update(bytes);
  return digest.finish_hex();
}

void UpdateFixture::SetUp() {
  BM_REQUIRE_ROOT();
  host_ = std::make_unique<UpdateHost>(BM_UPDATE_HOST);
  ASSERT_TRUE(host_->ready()) << host_->error();
}

void UpdateFixture::publish_manifest(const std::string& body) {
  host_->serve(kManifestPath, body, "application/json");
  // Signed over the exact bytes served, so a test that edits a manifest must do it before
  // publishing.
  host_->serve(std::string(kManifestPath) + ".sig", key_.sign(body));
}

std::string UpdateFixture::manifest_for(const Offer& offer) const {
  return fmt::format(
      R"({{"format":1,"released_at":"2026-12-01T00:00:00Z","products":{{"end":{{"version":"{}",)"
      R"("notes_url":"https://{}/notes/{}","security":false,"packages":{{"linux":{{"url":"https://{}{}",)"
      R"("sha256":"{}","size":{}}}}}}}}}}})",
      offer.version, host_->host(), offer.version, host_->host(), kPackagePath,
      offer.sha256.empty() ? sha256_hex(offer.package) : offer.sha256,
      offer.size == 0 ? offer.package.size() : offer.size);
}

void UpdateFixture::publish_offer(const Offer& offer) {
  publish_manifest(manifest_for(offer));
  host_->serve(kPackagePath, offer.package);
}

std::shared_ptr<std::atomic<bool>> UpdateFixture::publish_held_offer() {
  const std::string package = fake_package("exit 0");
  publish_offer({.package = package});
  // Shared with the handler, which may outlive the test's own copy of the flag.
  auto release = std::make_shared<std::atomic<bool>>(false);
  host_->route(kPackagePath, [this, package, release](const httplib::Request&, httplib::Response& response) {
    // Ends on release, when the host is stopping or after the default 20 seconds; the package is
    // sent in each case.
    eventually([&] { return release->load() || host_->stopping(); });
    response.set_content(package, "application/octet-stream");
  });
  return release;
}

UpdateSettings UpdateFixture::settings() const {
  UpdateSettings s;
  s.update_host = host_->host();
  s.public_key_base64 = key_.public_key_base64();
  s.ca_file = host_->ca_file();
  s.current_version = "1.2.2";
  s.platform_key = "linux";
  s.updates_dir = home_ / "updates";
  s.installer_argv = [](const std::string& package) {
    return std::vector<std::string>{BM_SOURCE_DIR "/tests/utility/fake_installer.sh", "--install", package};
  };
  return s;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Tested after the condition, so that is checked at least once, and once more after the last
    // sleep.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace bm::utility::test

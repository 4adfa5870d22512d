#pragma once
// A test's update world: the update host in its namespaces, a signing key, a private
// updates directory and a fake installer, and helpers that publish signed manifests
// offering a package.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/require_root.h"
#include "support/temp_dir.h"
#include "utility/support/signing_key.h"
#include "utility/support/update_host.h"
#include "utility/updater/update_settings.h"

namespace bm::utility::test {

inline constexpr const char* kManifestPath = "/update/end/manifest.json";
inline constexpr const char* kPackagePath = "/pkg/BrindleMoors-End-9.9.9.deb";

// A package the fake installer answers with `first_line`, `size` bytes long.
std::string fake_package(const std::string& first_line, std::size_t size = 4096);
std::string sha256_hex(std::string_view bytes);

struct Offer {
  std::string version = "9.9.9";
  std::string package;  // the bytes the manifest describes
  std::string sha256;   // empty: the package's digest
  std::uint64_t size = 0;  // 0: the package's size
};

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // Signs the manifest and serves both documents.
  void publish_manifest(const std::string& body);
  // A manifest offering the package at kPackagePath, signed and served; the package too.
  void publish_offer(const Offer& offer);
  std::string manifest_for(const Offer& offer) const;
  // An offer whose package download waits until the returned flag is set.
  std::shared_ptr<std::atomic<bool>> publish_held_offer();
  // Settings that trust the test CA and key, install with the fake installer.
  UpdateSettings settings() const;

  std::unique_ptr<UpdateHost> host_;
  SigningKey key_;
  bm::test::TempDir home_;
};

// Waits until the condition holds (checked every 20 ms) or the time is up.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace bm::utility::test

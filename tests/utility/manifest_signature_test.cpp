#include "utility/updater/manifest_signature.h"

#include <gtest/gtest.h>

#include "utility/support/signing_key.h"

namespace bm::utility {
namespace {

TEST(ManifestSignature, accepts_only_the_build_keys_signature_over_these_exact_bytes) {
  test::SigningKey key;
  test::SigningKey other;
  const std::string body = R"({"format":1,"products":{}})";
  const std::string signature = key.sign(body);
  std::string flipped = signature;
  flipped[10] ^= 1;

  EXPECT_TRUE(verify_manifest_signature(body, signature, key.public_key_base64()));
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"changed body", body + " ", signature, key.public_key_base64(), "the manifest signature is not valid"},
      {"flipped bit", body, flipped, key.public_key_base64(), "the manifest signature is not valid"},
      {"other key", body, signature, other.public_key_base64(), "the manifest signature is not valid"},
      {"short", body, signature.substr(0, 63), key.public_key_base64(), "the manifest signature is not valid"},
      {"empty", body, "", key.public_key_base64(), "the manifest signature is not valid"},
      {"no key in the build", body, signature, "", "this build has no valid key to check update manifests with"},
      {"not a key", body, signature, "AAAA", "this build has no valid key to check update manifests with"},
  };
  for (const auto& c : cases) {
    auto got = verify_manifest_signature(c.body, c.signature, c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace bm::utility

/*
 * Checks that an update manifest is accepted only with a matching signature from the key it is
 * checked against. The first test signs in the process, then changes the body, the signature or
 * the key one at a time and compares the error. The second makes the key and the signature with
 * the openssl command, so that the documented way of signing a release is covered too.
 */
#include "utility/updater/manifest_signature.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/process_runner.h"
#include "support/temp_dir.h"
#include "utility/support/signing_key.h"

namespace bm::utility {
namespace {

TEST(ManifestSignature, accepts_only_the_build_keys_signature_over_these_exact_bytes) {
  test::SigningKey key;
  test::SigningKey other;
  const std::string body = R"({"format":1,"products":{}})";
  const std::string signature = key.sign(body);
  std::string flipped = signature;
  // Flipping the lowest bit of one byte keeps the length, so this case must fail in the signature
  // check itself and not in a length check.
  flipped[10] ^= 1;

  // The unchanged inputs have to pass first. Each refusal below then comes from the one value that
  // its case changes.
  EXPECT_TRUE(verify_manifest_signature(body, signature, key.public_key_base64()));
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::string key;
    const char* error;
  };
  // Faults in the body or signature share one message, while a missing or malformed key has its
  // own. The "short" case keeps 63 of the 64 bytes of an Ed25519 signature.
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

// A release is signed with the openssl command line as the README shows; the updater
// must accept exactly that.
TEST(ManifestSignature, accepts_a_signature_made_with_the_openssl_command_line) {
  bm::test::TempDir temp;
  auto run = [](const std::vector<std::string>& argv) {
    auto ran = run_process(argv);
    // EXPECT is used because ASSERT works only in functions that return void. The message names
    // the openssl subcommand that failed.
    EXPECT_TRUE(ran && ran->exit_code == 0) << argv[1] << (ran ? ran->standard_error : ran.error().message);
    return ran ? ran->standard_output : std::string();
  };
  const std::string key = (temp / "release-signing.pem").string();
  run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key});
  const std::string der = (temp / "public.der").string();
  // The public key is written in DER form, and its base64 text is what the verifier takes as the
  // key.
  run({"/usr/bin/openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", der});
  auto manifest = temp.write("manifest.json", R"({"format":1,"products":{}})");
  // With -rawin openssl signs the file's bytes themselves, not a digest made beforehand, as
  // Ed25519 requires. The signature file holds raw bytes, so it is passed on below without
  // decoding.
  run({"/usr/bin/openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", manifest.string(), "-out",
       (temp / "manifest.json.sig").string()});
  EXPECT_TRUE(verify_manifest_signature(bm::test::TempDir::read(manifest),
                                        bm::test::TempDir::read(temp / "manifest.json.sig"),
                                        base64_encode(bm::test::TempDir::read(der))));
}

}  // namespace
}  // namespace bm::utility

#include "agent/registration/key_protection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/support/fake_machine_uuid.h"
#include "common/base64.h"

namespace bm::agent {
namespace {

const std::string kPem =
    "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";
const std::string kAuthFailure = "AES-256-GCM decryption failed (wrong machine or corrupted data)";

TEST(KeyProtection, encrypts_with_a_fresh_nonce_and_decrypts_on_the_same_machine) {
  FakeMachineUuid machine("564D1A2B-3C4D-5E6F-7A8B-9C0D1E2F3A4B");
  KeyProtection protection(machine);
  auto first = protection.encrypt(kPem);
  auto second = protection.encrypt(kPem);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);

  auto first_bytes = base64_decode(*first);
  auto second_bytes = base64_decode(*second);
  ASSERT_TRUE(first_bytes && second_bytes);
  EXPECT_EQ(first_bytes->size(), 12 + kPem.size() + 16);
  EXPECT_NE(first_bytes->substr(0, 12), second_bytes->substr(0, 12)) << "nonces must differ";

  for (const auto& form : {*first, *second}) {
    auto plain = protection.decrypt(form);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, kPem);
  }
}

TEST(KeyProtection, refuses_other_machines_tampering_and_malformed_forms) {
  FakeMachineUuid machine("564D1A2B-3C4D-5E6F-7A8B-9C0D1E2F3A4B");
  FakeMachineUuid other_machine("00000000-0000-0000-0000-000000000001");
  FakeMachineUuid other_case("564d1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4b");
  FakeMachineUuid no_machine = FakeMachineUuid::unavailable();
  const KeyProtection here(machine);
  const std::string form = here.encrypt(kPem).value();
  auto bytes_form = [&](std::string bytes) { return base64_encode(bytes); };
  auto with_char = [&](std::size_t at, char c) {
    std::string changed = form;
    changed[at] = changed[at] == c ? 'B' : c;
    return changed;
  };

  struct Case {
    std::string name;
    platform::MachineUuidSource* reader;
    std::string input;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"another machine", &other_machine, form, kAuthFailure},
      {"same uuid in other letter case", &other_case, form, kAuthFailure},
      {"ciphertext character changed", &machine, with_char(40, 'A'), kAuthFailure},
      {"nonce character changed", &machine, with_char(2, 'A'), kAuthFailure},
      {"tag cut off", &machine, bytes_form(base64_decode(form).value().substr(0, 40)), kAuthFailure},
      {"character outside the alphabet", &machine, with_char(40, '*'),
       "Base64 decode failed: invalid character at offset 40"},
      {"padding removed", &machine, form.substr(0, form.size() - 1),
       "Base64 decode failed: invalid length " + std::to_string(form.size() - 1) + " (not a multiple of 4)"},
      {"non-zero trailing bits", &machine, bytes_form(std::string(28, 'x')).replace(37, 1, "B"),
       "Base64 decode failed: non-zero trailing bits at offset 37"},
      {"27 bytes", &machine, bytes_form(std::string(27, 'x')), "Encrypted data too short"},
      {"empty text", &machine, "", "Encrypted data too short"},
      {"no machine uuid", &no_machine, form, "Failed to run ioreg: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto plain = KeyProtection(*c.reader).decrypt(c.input);
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error().message, c.want_error) << c.name;
  }
}

TEST(KeyProtection, empty_plaintext_is_28_bytes_and_non_utf8_plaintext_is_refused) {
  FakeMachineUuid machine("564D1A2B-3C4D-5E6F-7A8B-9C0D1E2F3A4B");
  KeyProtection protection(machine);
  auto empty = protection.encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(base64_decode(*empty).value().size(), 28u);
  EXPECT_EQ(protection.decrypt(*empty).value(), "");

  auto binary = protection.encrypt("ok\xff");
  ASSERT_TRUE(binary);
  auto plain = protection.decrypt(*binary);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "Decrypted data is not valid UTF-8: ill-formed sequence at byte 2");
}

TEST(KeyProtection, encryption_needs_the_machine_uuid) {
  FakeMachineUuid no_machine = FakeMachineUuid::unavailable();
  auto form = KeyProtection(no_machine).encrypt(kPem);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message, "Failed to run ioreg: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace bm::agent

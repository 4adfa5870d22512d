#include "agent/registration/registration_store.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/support/fake_machine_uuid.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace bm::agent {
namespace {

using test::TempDir;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Fields = std::array<std::optional<std::string>, 8>;  // in the order of the legacy array

Fields fields_of(const EndRegistrationManager& s) {
  return {s.end_uuid,          s.end_name,    s.auth_manager_endpoint,   s.end_cert_pem,
          s.end_key_encrypted, s.end_key_pem, s.ca_cert_pem,             s.accepted_server_cert_pem};
}

const std::string kPem = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
const std::string kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
const std::string kNoIoreg = "Failed to run ioreg: No such file or directory (os error 2)";

class RegistrationStore : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "registration.json"; }
  EndRegistrationManager load() { return EndRegistrationManager::load(file(), machine_); }
  std::string file_text() const { return TempDir::read(file()); }

  TempDir dir_;
  FakeMachineUuid machine_{"564D1A2B-3C4D-5E6F-7A8B-9C0D1E2F3A4B"};
};

TEST_F(RegistrationStore, read_table) {
  const Fields absent{};
  const std::nullopt_t no = std::nullopt;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    Fields want;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, absent},
      {"all members in another order",
       R"({"accepted_server_cert_pem": "A", "ca_cert_pem": "C", "end_key_pem": "L", "end_key_encrypted": "E",
           "end_cert_pem": "P", "auth_manager_endpoint": "https://am", "end_name": "n", "end_uuid": "u"})",
       Fields{"u", "n", "https://am", "P", "E", "L", "C", "A"}},
      {"missing members and nulls are absent, the empty text is not",
       R"({"end_uuid": "u", "end_name": "", "end_cert_pem": null})",
       Fields{"u", "", no, no, no, no, no, no}},
      {"extra members of any type are skipped", R"({"end_uuid": "u", "version": 2, "x": {"y": [1]}})",
       Fields{"u", no, no, no, no, no, no, no}},
      {"only an accepted certificate", R"({"accepted_server_cert_pem": "A"})", Fields{no, no, no, no, no, no, no, "A"}},
      {"legacy array of eight", R"(["u", "n", "https://am", "P", "E", null, "C", null])",
       Fields{"u", "n", "https://am", "P", "E", no, "C", no}},
      {"trailing white space", "{\"end_uuid\": \"u\"}\n\t \r\n", Fields{"u", no, no, no, no, no, no, no}},
      {"end_uuid is a number", R"({"end_uuid": 5, "end_name": "n"})", absent},
      {"a member is an object", R"({"end_uuid": "u", "end_name": {"text": "n"}})", absent},
      {"a member is given twice", R"({"end_uuid": "u", "end_name": "a", "end_name": "b"})", absent},
      {"an extra member is given twice", R"({"end_uuid": "u", "x": 1, "x": 1})", absent},
      {"trailing text", R"({"end_uuid": "u"} x)", absent},
      {"two objects", R"({"end_uuid": "u"}{"end_uuid": "u"})", absent},
      {"array of seven", R"(["u", "n", "https://am", "P", "E", null, "C"])", absent},
      {"array with a number", R"(["u", "n", "https://am", "P", "E", null, "C", 1])", absent},
      {"a string at the top", R"("u")", absent},
      {"invalid JSON", R"({"end_uuid": "u",})", absent},
      {"empty file", "", absent},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    if (c.content) dir_.write("registration.json", *c.content);
    CaptureStderr();
    EndRegistrationManager store = load();
    EXPECT_EQ(fields_of(store), c.want) << c.name;
    EXPECT_EQ(GetCapturedStderr(), "") << c.name << ": reading is silent";
    if (c.content) {
      EXPECT_EQ(file_text(), *c.content) << c.name << ": reading does not rewrite";
    }
  }
}

TEST_F(RegistrationStore, a_directory_in_place_of_the_file_reads_as_absent) {
  std::filesystem::create_directory(file());
  EXPECT_EQ(fields_of(load()), Fields{});
}

TEST_F(RegistrationStore, writes_seven_members_in_order_and_drops_the_rest) {
  dir_.write("registration.json", nlohmann::json{{"extra", 5},
                                                 {"end_key_pem", "LEGACY"},
                                                 {"end_key_encrypted", "ENC"},
                                                 {"end_uuid", "u-1"},
                                                 {"ca_cert_pem", kCert}}
                                      .dump());
  EndRegistrationManager store = load();
  ASSERT_TRUE(store.set_end_name(""));
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"end_uuid\": \"u-1\",\n"
            "  \"end_name\": \"\",\n"
            "  \"auth_manager_endpoint\": null,\n"
            "  \"end_cert_pem\": null,\n"
            "  \"end_key_encrypted\": \"ENC\",\n"
            "  \"ca_cert_pem\": \"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\",\n"
            "  \"accepted_server_cert_pem\": null\n"
            "}");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(RegistrationStore, registration_data_round_trips_through_the_file) {
  EndRegistrationManager store = load();
  ASSERT_TRUE(store.set_accepted_server_cert_pem("AM"));
  ASSERT_TRUE(store.set_registration_data("u-1", "", "https://am.example", kCert, kPem, "CA"));
  EXPECT_EQ(store.get_private_key(), kPem);

  EndRegistrationManager reread = load();
  EXPECT_EQ(reread.end_uuid, "u-1");
  EXPECT_EQ(reread.end_name, "") << "a registration without a name keeps the empty text";
  EXPECT_EQ(reread.auth_manager_endpoint, "https://am.example");
  EXPECT_EQ(reread.end_cert_pem, kCert);
  EXPECT_EQ(reread.ca_cert_pem, "CA");
  EXPECT_EQ(reread.accepted_server_cert_pem, "AM");
  EXPECT_EQ(reread.end_key_pem, std::nullopt);
  ASSERT_TRUE(reread.end_key_encrypted);
  EXPECT_EQ(file_text().find("PRIVATE KEY"), std::string::npos) << "no key in the clear";
  EXPECT_EQ(reread.get_private_key(), kPem);
}

TEST_F(RegistrationStore, a_key_from_another_machine_is_not_returned_even_beside_a_legacy_key) {
  ASSERT_TRUE(load().set_registration_data("u-1", "n", "https://am", kCert, kPem, "CA"));
  auto document = nlohmann::ordered_json::parse(file_text());
  document["end_key_pem"] = kPem;
  dir_.write("registration.json", document.dump());

  FakeMachineUuid other_machine("00000000-0000-0000-0000-000000000001");
  EndRegistrationManager elsewhere = EndRegistrationManager::load(file(), other_machine);
  CaptureStderr();
  EXPECT_EQ(elsewhere.get_private_key(), std::nullopt);
  EXPECT_EQ(GetCapturedStderr(),
            "Failed to decrypt private key: AES-256-GCM decryption failed (wrong machine or corrupted data)\n");
}

TEST_F(RegistrationStore, no_file_gives_no_key_and_no_message) {
  CaptureStderr();
  EXPECT_EQ(load().get_private_key(), std::nullopt);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(RegistrationStore, migrates_a_legacy_key_to_the_protected_form) {
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"object form", nlohmann::json{{"end_uuid", "u-1"}, {"end_key_pem", kPem}}.dump()},
      {"array form", nlohmann::json{"u-1", nullptr, nullptr, nullptr, nullptr, kPem, nullptr, nullptr}.dump()},
  };
  for (const auto& c : cases) {
    dir_.write("registration.json", c.content);
    CaptureStderr();
    EndRegistrationManager store = load();
    EXPECT_EQ(GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(store.get_private_key(), kPem) << c.name;

    auto written = nlohmann::ordered_json::parse(file_text());
    EXPECT_FALSE(written.contains("end_key_pem")) << c.name;
    ASSERT_TRUE(written["end_key_encrypted"].is_string()) << c.name;
    EXPECT_EQ(written["end_uuid"], "u-1") << c.name;
    EXPECT_EQ(written.size(), 7u) << c.name;

    EndRegistrationManager reread = load();
    EXPECT_EQ(reread.end_key_pem, std::nullopt) << c.name;
    EXPECT_EQ(reread.get_private_key(), kPem) << c.name;
  }
}

TEST_F(RegistrationStore, keeps_a_legacy_key_it_cannot_encrypt_and_leaves_the_file_alone) {
  const std::string content = nlohmann::json{{"end_uuid", "u-1"}, {"end_key_pem", kPem}}.dump();
  dir_.write("registration.json", content);
  FakeMachineUuid no_machine = FakeMachineUuid::unavailable();
  CaptureStderr();
  EndRegistrationManager store = EndRegistrationManager::load(file(), no_machine);
  EXPECT_EQ(GetCapturedStderr(), "Warning: Could not encrypt legacy key: " + kNoIoreg + "\n");
  EXPECT_EQ(store.get_private_key(), kPem);
  EXPECT_EQ(file_text(), content);
}

TEST_F(RegistrationStore, setters_return_a_failed_store_and_say_it_on_standard_error) {
  struct Case {
    std::string name;
    std::function<Result<void>(EndRegistrationManager&)> set;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"registration data",
       [](EndRegistrationManager& s) { return s.set_registration_data("u", "n", "https://am", kCert, kPem, "CA"); },
       "Failed to store registration data"},
      {"end name", [](EndRegistrationManager& s) { return s.set_end_name("n"); }, "Failed to store end name"},
      {"CA certificates", [](EndRegistrationManager& s) { return s.set_ca_certificates("CA"); },
       "Failed to store CA certificates"},
      {"accepted certificate", [](EndRegistrationManager& s) { return s.set_accepted_server_cert_pem("AM"); },
       "Failed to store accepted server cert"},
  };
  for (const auto& c : cases) {
    EndRegistrationManager store = EndRegistrationManager::load(dir_ / "missing" / "registration.json", machine_);
    const std::string want = c.message + ": No such file or directory (os error 2)";
    CaptureStderr();
    auto result = c.set(store);
    EXPECT_EQ(GetCapturedStderr(), want + "\n") << c.name;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, want) << c.name;
  }
}

TEST_F(RegistrationStore, a_text_that_is_not_utf8_fails_the_store_and_keeps_the_file) {
  ASSERT_TRUE(load().set_end_name("old name"));
  const std::string before = file_text();
  EndRegistrationManager store = load();
  CaptureStderr();
  auto result = store.set_end_name("bad \xff name");
  std::string printed = GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("Failed to store end name: ")) << result.error().message;
  EXPECT_EQ(printed, result.error().message + "\n");
  EXPECT_EQ(file_text(), before);
}

TEST_F(RegistrationStore, a_key_that_cannot_be_encrypted_fails_the_registration_and_keeps_the_old_file) {
  ASSERT_TRUE(load().set_registration_data("u-old", "n", "https://am", "OLD CERT", kPem, "CA"));
  const std::string before = file_text();

  FakeMachineUuid no_machine = FakeMachineUuid::unavailable();
  EndRegistrationManager store = EndRegistrationManager::load(file(), no_machine);
  const std::string old_protected_key = store.end_key_encrypted.value();
  CaptureStderr();
  auto result = store.set_registration_data("u-new", "n", "https://am", "NEW CERT", "NEW KEY", "CA");
  EXPECT_EQ(GetCapturedStderr(), "Warning: Could not encrypt private key: " + kNoIoreg + "\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Could not encrypt private key: " + kNoIoreg);
  EXPECT_EQ(file_text(), before) << "no certificate is stored beside a key that does not match it";
  EXPECT_EQ(store.end_cert_pem, "NEW CERT");
  EXPECT_EQ(store.end_key_pem, "NEW KEY") << "the new key is kept in memory only";
  EXPECT_EQ(store.end_key_encrypted, old_protected_key);
}

TEST_F(RegistrationStore, a_writer_killed_mid_store_leaves_the_previous_file) {
  ASSERT_TRUE(load().set_registration_data("u-1", "old name", "https://am", kCert, kPem, "CA"));
  const std::string before = file_text();

  int status = test::run_with_file_size_limit(64, test::OnLimit::kill, [&] {
    EndRegistrationManager store = load();
    return static_cast<bool>(store.set_end_name(std::string(4096, 'n')));
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child should die inside the write";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(load().end_name, "old name");
  EXPECT_EQ(load().get_private_key(), kPem);
}

}  // namespace
}  // namespace bm::agent

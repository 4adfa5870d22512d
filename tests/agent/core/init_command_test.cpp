// `brindlemoors-end init` as a real process against the development Authorization Manager.
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/am/support/dev_auth_manager_process.h"
#include "agent/registration/registration_store.h"
#include "common/process_runner.h"
#include "support/private_namespaces.h"
#include "support/temp_dir.h"
#include "agent/support/private_tmp.h"

namespace bm::agent {
namespace {

using testing::DevAuthManagerServer;
using testing::DevAuthManagerState;

// A home directory provisioned with the bootstrap identity, as the installer leaves it.
class InitCommand : public ::testing::Test {
 protected:
  // Both members are complete before this body runs, so the identity can be copied from the state
  // into the home. The key needs mode 0600, since init refuses one that group or others can read.
  InitCommand() {
    home_.write("bootstrap-cert.pem", state_.file("bootstrap-cert.pem"));
    home_.write("bootstrap-key.pem", state_.file("bootstrap-key.pem"));
    ::chmod((home_.path() / "bootstrap-key.pem").c_str(), 0600);
  }

  // Runs init in the home; the test CA is trusted unless told otherwise.
  ProcessOutput init(std::vector<std::string> args, bool trust_test_ca = true, std::string input = "") {
    args.insert(args.begin(), {BM_AGENT_BINARY, "init"});
    // SSL_CERT_FILE is the variable OpenSSL reads for its trusted CA file. Leaving it out makes
    // the certificate of the development server untrusted, which the approval test needs.
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    if (trust_test_ca) env.push_back("SSL_CERT_FILE=" + (state_.dir() / "ca-cert.pem").string());
    // Running inside the home is what lets init find its files: its messages name them relative to
    // the working directory, as in ./bootstrap-key.pem.
    auto out = run_process(args, ProcessOptions{.environment = env,
                                                .working_directory = home_.path().string(),
                                                .standard_input = std::move(input)});
    EXPECT_TRUE(out) << out.error().message;
    // A process that could not be run is already recorded as a failure above; the empty output
    // merely lets the caller carry on.
    return out.value_or(ProcessOutput{});
  }

  // Loads from disk on each call, so a test sees what the finished init process left behind. After
  // a failed init the result is expected to have no end_uuid.
  EndRegistrationManager store() const { return EndRegistrationManager::load(home_.path() / "registration.json"); }

  // Counts over the requests recorded in the state, so a test that starts several servers on that
  // state can check them with one number.
  std::size_t registration_requests() const {
    std::size_t n = 0;
    for (const auto& r : state_.requests())
      if (r["target"].get<std::string>().ends_with("/api/registration/end")) ++n;
    return n;
  }

  // Holds the development PKI and the recorded requests. The servers are locals of the tests and
  // use this state, so they are gone before it is destroyed.
  DevAuthManagerState state_;
  test::TempDir home_;
};

bool key_matches_certificate(const std::string& cert_pem, const std::string& key_pem) {
  // The BIO reads straight from the string's memory without copying it, so the string has to
  // outlive the BIO.
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // A text that does not parse gives a null pointer and must not reach the comparison, so it
  // counts as no match.
  bool match = cert != nullptr && key != nullptr && X509_check_private_key(cert, key) == 1;
  // The OpenSSL free functions accept null, so the same cleanup serves a failed parse.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return match;
}

TEST_F(InitCommand, registers_and_keeps_a_protected_key_that_matches_the_certificate) {
  DevAuthManagerServer server(state_);
  auto out = init({"--auth-manager-endpoint", server.endpoint(), "--end-name", "laptop"});
  ASSERT_EQ(out.exit_code, 0) << out.standard_error;
  EndRegistrationManager s = store();
  ASSERT_TRUE(s.end_uuid);
  EXPECT_EQ(s.end_name, "laptop");
  EXPECT_EQ(s.auth_manager_endpoint, server.endpoint());
  EXPECT_FALSE(s.accepted_server_cert_pem) << "a system-trusted server is not pinned";
  auto key = s.get_private_key();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key_matches_certificate(*s.end_cert_pem, *key));
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / "registration.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto request = state_.requests().back();
  EXPECT_EQ(request["identity"], "bootstrap");
  // Comparing parsed JSON leaves member order and blanks out of it. The one name given, laptop,
  // fills both end_dn and end_name, and the description is sent empty.
  EXPECT_EQ(nlohmann::json::parse(request["body"].get<std::string>()),
            nlohmann::json::parse(R"({"end_dn":"laptop","end_name":"laptop","description":""})"));
  EXPECT_EQ(request["protection_code_sent"], false);
}

TEST_F(InitCommand, an_already_registered_end_sends_nothing) {
  DevAuthManagerServer server(state_);
  ASSERT_EQ(init({"--auth-manager-endpoint", server.endpoint()}).exit_code, 0);
  std::string before = test::TempDir::read(home_.path() / "registration.json");
  // Nothing is expected to answer at this endpoint, so success shows that the stored registration
  // is found before any connection is tried.
  auto out = init({"--auth-manager-endpoint", "https://127.0.0.1:1", "--end-name", "other"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.standard_output, "End is already registered with UUID: " + *store().end_uuid + "\n");
  EXPECT_EQ(registration_requests(), 1u);
  // Byte for byte the same file: neither the new endpoint nor the name "other" was taken over.
  EXPECT_EQ(test::TempDir::read(home_.path() / "registration.json"), before);
}

// Approval takes two runs. The first exits with 2, apart from the 1 of a failure, and prints the
// certificate as one line of JSON behind a marker; the second gets the approved PEM text back as
// an argument.
TEST_F(InitCommand, an_untrusted_certificate_asks_for_approval_then_registers_pinned) {
  DevAuthManagerServer server(state_, {"--self-signed-server-cert"});
  auto out = init({"--auth-manager-endpoint", server.endpoint()}, /*trust_test_ca=*/false);
  ASSERT_EQ(out.exit_code, 2) << out.standard_error;
  const std::string marker = "CERT_APPROVAL_REQUIRED:";
  ASSERT_TRUE(out.standard_output.starts_with(marker)) << out.standard_output;
  ASSERT_TRUE(out.standard_output.ends_with("\n"));
  // The first line break is also the last character, so a caller can read one line and parse what
  // follows the marker.
  EXPECT_EQ(out.standard_output.find('\n'), out.standard_output.size() - 1) << "exactly one line";
  auto info = nlohmann::json::parse(out.standard_output.substr(marker.size()));
  EXPECT_TRUE(info.contains("sha256_fingerprint"));
  // Until the certificate is approved nothing may be stored or sent, not even a registration the
  // server would have accepted.
  EXPECT_FALSE(store().end_uuid);
  EXPECT_EQ(registration_requests(), 0u);

  auto again = init({"--auth-manager-endpoint", server.endpoint(), "--accept-server-cert", info["pem"].get<std::string>()},
                    /*trust_test_ca=*/false);
  ASSERT_EQ(again.exit_code, 0) << again.standard_error;
  EXPECT_TRUE(store().end_uuid);
  // The pin is the exact text that was approved in the first run, not a rewritten form of it.
  EXPECT_EQ(store().accepted_server_cert_pem, info["pem"].get<std::string>());
}

TEST_F(InitCommand, failures_exit_1_with_their_message_and_store_nothing) {
  struct Case {
    std::string name;
    std::vector<std::string> server_args;
    std::vector<std::string> init_args;  // the endpoint is added in front
    // Matched as a prefix. Some cases stop after "invalid response from Authorization Manager: "
    // because the wording of the JSON parser follows.
    std::string stderr_line;
  };
  // The --fail options make the server answer registration with a chosen status and body. Missing
  // members are reported before contents are judged: the uuid "u" is no UUID, yet the null
  // ca_certificates is what gets named. The value 1e999 lies beyond the largest double, about
  // 1.8e308, so that reply counts as unreadable. The padded "  busy " is shown trimmed.
  const std::vector<Case> cases = {
      {"wrong protection code", {"--protection-code", "right"}, {"--protection-code", "wrong"},
       "Registration failed (403 Forbidden): The protection code is invalid.\n"},
      {"reply member missing", {"--fail-path", "/api/registration/end", "--fail-body", R"({"end":{},"certificate":"x"})"}, {},
       "Registration failed: 'end.uuid' is missing in the response from Authorization Manager\n"},
      {"ca certificates null",
       {"--fail-path", "/api/registration/end", "--fail-body",
        R"({"end":{"uuid":"u"},"certificate":"c","private_key":"k","ca_certificates":null})"},
       {}, "Registration failed: 'ca_certificates' is missing in the response from Authorization Manager\n"},
      {"server error with a padded word", {"--fail-path", "/api/registration/end", "--fail-status", "500", "--fail-body", "  busy \n"},
       {}, "Registration failed (500 Internal Server Error): busy\n"},
      {"not json", {"--fail-path", "/api/registration/end", "--fail-body", "hello"}, {},
       "Registration failed: invalid response from Authorization Manager: "},
      {"number beyond a double", {"--fail-path", "/api/registration/end", "--fail-body", R"({"end":{"uuid":"u"},"n":1e999})"},
       {}, "Registration failed: invalid response from Authorization Manager: "},
      {"empty accepted certificate", {}, {"--accept-server-cert", ""},
       "--accept-server-cert needs the PEM text of the accepted certificate\n"},
      {"accepted certificate that is not PEM", {}, {"--accept-server-cert", "garbage"},
       "Failed to decode accepted server cert PEM\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevAuthManagerServer server(state_, c.server_args);
    std::vector<std::string> args{"--auth-manager-endpoint", server.endpoint()};
    args.insert(args.end(), c.init_args.begin(), c.init_args.end());
    auto out = init(args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(out.standard_error.starts_with(c.stderr_line)) << out.standard_error;
    // The cases share one home, so a registration stored by one of them would also change what the
    // next ones meet.
    EXPECT_FALSE(store().end_uuid);
    EXPECT_FALSE(store().accepted_server_cert_pem) << "a pin is kept only with a registration";
  }
}

// Well-formed members from the development PKI, each case spoiling one of them.
TEST_F(InitCommand, a_reply_that_cannot_be_used_fails_and_stores_nothing) {
  const std::string uuid = "0b6f2d0c-6f59-4a8e-9d1e-3c2b1a0f9e8d";
  const std::string cert = state_.file("bootstrap-cert.pem");
  const std::string key = state_.file("bootstrap-key.pem");
  const std::string ca = state_.file("ca-cert.pem");
  struct Case {
    std::string name, uuid, cert, key, ca, detail;
  };
  // The length 36 is given because a plain literal would end at its first NUL. It also makes the
  // text exactly as long as a UUID, so a check of the length alone would let it through. The
  // server key in a later case is well formed and fails just because it belongs to another
  // certificate.
  const std::vector<Case> cases = {
      {"uuid of another form", "u", cert, key, ca, "end.uuid is not a UUID"},
      {"uuid with a path and a NUL", std::string("../0b6f2d0c-6f59-4a8e-9d1e-3c2b1a0\0", 36), cert, key, ca,
       "end.uuid is not a UUID"},
      {"certificate not PEM", uuid, "c", key, ca, "the new certificate is unreadable: no certificate"},
      {"key of another certificate", uuid, cert, state_.file("server-key.pem"), ca,
       "the new private key does not belong to the new certificate"},
      {"key not PEM", uuid, cert, "k", ca, "the new private key is unreadable: No PEM block found"},
      {"CA not PEM", uuid, cert, key, "c", "the CA certificates are unreadable: no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built through the JSON library, so the NUL and the line breaks of the PEM texts are escaped
    // and the reply stays valid JSON.
    nlohmann::json body{{"end", {{"uuid", c.uuid}}}, {"certificate", c.cert}, {"private_key", c.key},
                        {"ca_certificates", c.ca}};
    // Status 201 is a success, so the refusal has to come from the contents of the reply.
    DevAuthManagerServer server(state_, {"--fail-path", "/api/registration/end", "--fail-status", "201", "--fail-body",
                                         body.dump()});
    auto out = init({"--auth-manager-endpoint", server.endpoint()});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.standard_error,
              "Registration failed: the reply of the Authorization Manager cannot be used: " + c.detail + "\n");
    EXPECT_EQ(out.standard_output.find("Successfully registered"), std::string::npos);
    // Stricter than an absent end_uuid: not even an empty store may be left.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "registration.json"));
  }
}

// Each home is spoiled in its own mount namespace, where init runs; the Authorization
// Manager must not hear of it.
TEST_F(InitCommand, a_store_that_cannot_be_written_is_found_before_anything_is_sent) {
  // Mounting and a new mount namespace need root.
  BM_REQUIRE_ROOT();
  DevAuthManagerServer server(state_);
  const std::filesystem::path home = home_.path();
  const std::string cert = state_.file("bootstrap-cert.pem");
  const std::string key = state_.file("bootstrap-key.pem");
  struct Case {
    std::string name;
    std::function<void()> spoil;  // in the child, before init runs
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a directory named registration.json",
       [&] { std::filesystem::create_directory(home / "registration.json"); }, "Is a directory (os error 21)"},
      {"a read-only home",
       [&] {
         // The home is first bound onto itself, because the read-only remount works on an existing
         // mount point and a plain directory is none. If mounting fails, _exit leaves the child at
         // once without running the cleanup it inherited from the test process.
         if (::mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
           ::_exit(90);
       },
       "Read-only file system (os error 30)"},
      {"a full disk",
       [&] {
         // The new file system hides the real home, so the bootstrap identity has to be written
         // into it again. Otherwise init would stop at the missing key and not get to the store.
         if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=64k") != 0) ::_exit(90);
         std::ofstream(home / "bootstrap-cert.pem") << cert;
         std::ofstream(home / "bootstrap-key.pem") << key;
         ::chmod((home / "bootstrap-key.pem").c_str(), 0600);
         // Writes blocks of 4 KiB, of which 64k holds at most 16, and flushes after each one. The
         // flush brings the lack of space to light; it marks the stream as failed, and the next
         // write ends the loop.
         std::ofstream filler(home / "filler");
         const std::string block(4096, 'f');
         while (filler.write(block.data(), block.size())) filler.flush();
       },
       "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the mounts are separate. The network is shared with the parent, so init could reach the
    // server, which gives the final count of zero its meaning.
    auto result = test::run_in_new_namespaces(CLONE_NEWNS, [&] {
      c.spoil();
      ProcessOutput out = init({"--auth-manager-endpoint", server.endpoint()});
      // The child hands back one string, so exit code and error text are joined by a line break
      // and compared together.
      return std::to_string(out.exit_code) + "\n" + out.standard_error;
    });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "1\nThe registration store registration.json cannot be written: " + c.error + "\n");
    // The directory of the first case is made on the real file system and outlives the child. Left
    // in place, it would still block the store in the read-only case.
    std::filesystem::remove(home / "registration.json");
  }
  EXPECT_EQ(registration_requests(), 0u);
}

// The server accepts no other code than s3cret, so success shows that just the first line was
// used, without its line break.
TEST_F(InitCommand, protection_code_from_standard_input_reaches_the_header) {
  DevAuthManagerServer server(state_, {"--protection-code", "s3cret"});
  auto out = init({"--auth-manager-endpoint", server.endpoint(), "--protection-code-stdin"}, true, "s3cret\nignored\n");
  ASSERT_EQ(out.exit_code, 0) << out.standard_error;
  EXPECT_EQ(state_.requests().back()["protection_code_sent"], true);
}

TEST_F(InitCommand, without_endpoint_or_bootstrap_identity) {
  // The option has no value behind it, which counts as no endpoint given. No server is running
  // yet.
  auto out = init({"--auth-manager-endpoint"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.standard_error, "Error: \"Authorization Manager endpoint is not specified.\"\n");
  EXPECT_NE(out.standard_output.find("[BASE WEBTRANSPORT] [ERROR] [---] Authorization Manager endpoint is not "
                                     "specified. Use --auth-manager-endpoint <endpoint>"),
            std::string::npos);

  // Started before the key is spoiled, so that the zero requests checked at the end come from init
  // holding back, not from a server that could not be reached.
  DevAuthManagerServer server(state_);
  ::chmod((home_.path() / "bootstrap-key.pem").c_str(), 0644);
  out = init({"--auth-manager-endpoint", server.endpoint()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.standard_error,
            "Failed to load embedded end-g1 identity: ./bootstrap-key.pem is accessible by group or others (mode 644); "
            "it must be 0600\n");
  std::filesystem::remove(home_.path() / "bootstrap-key.pem");
  out = init({"--auth-manager-endpoint", server.endpoint()});
  EXPECT_EQ(out.standard_error,
            "Failed to load embedded end-g1 identity: ./bootstrap-key.pem: No such file or directory (os error 2)\n");
  // The mode is set right again, so the file passes the permission check and fails on its
  // contents.
  std::ofstream(home_.path() / "bootstrap-key.pem") << "not a key";
  ::chmod((home_.path() / "bootstrap-key.pem").c_str(), 0600);
  out = init({"--auth-manager-endpoint", server.endpoint()});
  EXPECT_TRUE(out.standard_error.starts_with("Failed to load embedded end-g1 identity: ")) << out.standard_error;
  // The compared text includes the closing line break, so being longer means that some reason
  // stands behind the prefix.
  EXPECT_GT(out.standard_error.size(), std::string_view("Failed to load embedded end-g1 identity: \n").size());
  EXPECT_EQ(registration_requests(), 0u);
}

}  // namespace
}  // namespace bm::agent

// The information and licence routes, and daemon control through a recording command
// runner.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/support/private_tmp.h"
#include "common/base64.h"
#include "platform/service_manager.h"
#include "support/recording_runner.h"
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include "utility/api/status_routes.h"
#include "utility/support/api_fixture.h"
#include "utility/support/serve_process.h"

namespace bm::test {
namespace {

// A self-signed certificate with the given validity (ASN.1 GeneralizedTime texts).
std::string make_certificate_pem_with_validity(const char* not_before, const char* not_after) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  ASN1_TIME_set_string(X509_getm_notBefore(cert), not_before);
  ASN1_TIME_set_string(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("end"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed with its own key. Signing
  // comes last because the signature covers all the fields set before it.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text has to be copied into the string
  // before BIO_free.
  long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// A status socket that writes `document` to every client and closes.
class FakeStatusSocket {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns, even if accept has not been reached yet. A leftover file at the path
  // is unlinked first, because bind fails on a path that exists.
  FakeStatusSocket(const std::string& path, std::string document) : document_(std::move(document)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array. snprintf cuts a longer path to fit and keeps the closing
    // zero byte.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        // A failing accept is the loop's only way out, and the destructor brings it about.
        if (client < 0) return;
        (void)!::write(client, document_.data(), document_.size());
        ::close(client);
      }
    });
  }
  // The order matters. Closing a descriptor does not reliably wake a thread blocked in accept on
  // it, so shutdown comes first. The join must follow, because destroying a std::thread that is
  // still joinable ends the program, and because the thread reads fd_ and document_.
  ~FakeStatusSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_;
  std::string document_;
  std::thread thread_;
};

// The same server is asked twice, first without a socket and then with one. It must therefore look
// for the socket on each request and not just once at its start. The document holds a name outside
// ASCII and must arrive byte for byte.
TEST(StatusRoute, passes_the_agent_document_through_a_real_server) {
  BM_REQUIRE_ROOT();
  const std::string document =
      R"({"registration":{"registered":true,"end_uuid":"e","auth_manager_endpoint":"https://am"},)"
      R"("edge":{"connected":false,"endpoint":null},"sessions":{"count":0,"total_bytes_sent":0,)"
      R"("total_bytes_received":0},"reachable_ends":[{"end_uuid":"x","end_name":"名前"}]})";
  auto seen = agent::run_with_private_tmp([&] {
    std::string out;
    {
      // The inner block ends the socket and then the server before the lambda returns its text,
      // since locals are destroyed in reverse order.
      ServeProcess server;
      if (!server.ready()) return std::string("server not ready");
      // A failed exchange becomes an empty body, which the comparison at the end then reports.
      out += http_exchange(server.port(), server.request("GET", "/api/status")).value_or(HttpReply{}).body + "\n";
      FakeStatusSocket socket("/tmp/brindlemoors-end.sock", document);
      out += http_exchange(server.port(), server.request("GET", "/api/status")).value_or(HttpReply{}).body;
    }
    return out;
  });
  ASSERT_TRUE(seen) << seen.error().message;
  // The raw string needs the delimiter J because the expected text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(*seen, R"J({"error":"No such file or directory (os error 2)"})J" "\n" + document);
}

TEST(StatusRoute, error_bodies_are_json_whatever_the_text) {
  TempDir dir;
  utility::ApiContext context;
  context.status_socket_path = (dir / "status.sock").string();
  ApiFixture api(context);
  ASSERT_TRUE(api.ready());
  {
    // These two bytes are neither JSON nor valid UTF-8. The route must not pass them on, but
    // answer with an object that holds just an error text.
    FakeStatusSocket socket(context.status_socket_path, std::string("\xff\xfe", 2));
    HttpReply reply = api.call("GET", "/api/status");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // parse throws on a body that is not valid JSON, which fails the test before the checks below.
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body.size(), 1u);
    EXPECT_TRUE(body["error"].is_string());
  }
  // A path with a quote and a control character reaches the message intact as JSON.
  utility::ApiContext odd;
  odd.status_socket_path = (dir / "a\"b\x01.sock").string();
  ApiFixture odd_api(odd);
  ASSERT_TRUE(odd_api.ready());
  HttpReply reply = odd_api.call("GET", "/api/status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(nlohmann::json::accept(reply.body)) << reply.body;
}

// What decides "registered" is whether the store is an object whose end_uuid is not null. An empty
// uuid still counts as registered. Other fields are read one by one: an end_name of 5 is not a
// string and comes back as null, and a certificate that cannot be parsed leaves just its two dates
// null.
TEST(RegistrationRoute, reports_what_the_store_holds) {
  struct Case {
    std::string name;
    std::optional<std::string> store;
    // Some entries give the whole body and others just its start, up to the last field that
    // matters to the case.
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"no store", std::nullopt,
       R"({"registered":false,"end_uuid":null,"end_name":null,"auth_manager_endpoint":null,"cert_valid_from":null,"cert_valid_to":null})"},
      {"null uuid", R"({"end_uuid":null})", R"({"registered":false,"end_uuid":null,)"},
      {"empty uuid", R"({"end_uuid":"","end_name":5})", R"({"registered":true,"end_uuid":"","end_name":null,)"},
      {"array", R"(["end_uuid"])", R"({"registered":false,"end_uuid":null,)"},
      {"bad certificate", R"({"end_uuid":"u","end_cert_pem":"-----BEGIN CERTIFICATE-----\n QUJD\n-----END CERTIFICATE-----\n"})",
       R"({"registered":true,"end_uuid":"u","end_name":null,"auth_manager_endpoint":null,"cert_valid_from":null,"cert_valid_to":null})"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case gives it a home of its own, so no case sees the store of the one
    // before.
    ApiFixture api{utility::ApiContext{}};
    ASSERT_TRUE(api.ready());
    std::filesystem::create_directories(api.home());
    if (c.store) std::ofstream(api.home() / "registration.json") << *c.store;
    HttpReply reply = api.call("GET", "/api/registration");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.starts_with(c.want_prefix)) << c.name << ": " << reply.body;
  }
}

TEST(CertificateValidity, is_written_in_rfc_2822_form) {
  // A certificate valid from 2025-01-14 08:30:00 to 2035-01-12 08:30:00 UTC.
  auto pem = make_certificate_pem_with_validity("20250114083000Z", "20350112083000Z");
  ASSERT_FALSE(pem.empty());
  // The two results are separate optionals. The values must come out in UTC with the offset
  // written as +0000, and the weekday is worked out from the date, as the input does not contain
  // it.
  auto [from, to] = utility::parse_cert_validity(pem);
  EXPECT_EQ(from.value_or(""), "Tue, 14 Jan 2025 08:30:00 +0000");
  EXPECT_EQ(to.value_or(""), "Fri, 12 Jan 2035 08:30:00 +0000");

  // One base64 character fewer: the body's length is no longer a multiple of four.
  std::string unpadded = pem;
  // The character just before the newline that precedes the END line is the last one of the base64
  // body.
  unpadded.erase(unpadded.find("\n-----END") - 1, 1);
  EXPECT_FALSE(utility::parse_cert_validity(unpadded).first);
  std::string spaced = pem;
  // The space goes in right after the BEGIN line, as the first character of the body. The parser
  // must refuse whitespace there rather than skip it.
  spaced.insert(spaced.find('\n') + 1, " ");
  EXPECT_FALSE(utility::parse_cert_validity(spaced).first);
}

// Follows one acceptance from start to end: GET reports false, POST writes the marker file, and
// GET then reports true. The body sent with POST has no effect.
TEST(LicenceRoutes, acceptance_is_recorded_in_the_home_directory) {
  ApiFixture api{utility::ApiContext{}};
  ASSERT_TRUE(api.ready());
  auto before = nlohmann::json::parse(api.call("GET", "/api/eula").body);
  EXPECT_EQ(before["accepted"], false);
  EXPECT_NE(before["text"].get<std::string>().find("Japanese version"), std::string::npos);
  EXPECT_NE(before["text"].get<std::string>().find("使用許諾"), std::string::npos);

  HttpReply accepted = api.call("POST", "/api/eula/accept", "ignored");
  EXPECT_EQ(accepted.body, R"({"success":true,"message":"EULA accepted"})");
  EXPECT_EQ(nlohmann::json::parse(api.call("GET", "/api/eula").body)["accepted"], true);
  std::string stamp = TempDir::read(api.home() / ".eula_accepted");
  // The marker holds digits and nothing else, not even a newline at the end.
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  struct stat info {};
  // lstat does not follow links, so the modes checked are those of the directory and the marker
  // themselves.
  ASSERT_EQ(::lstat(api.home().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(::lstat((api.home() / ".eula_accepted").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// The marker's path is a link to another file. GET must not take it as acceptance although the
// target exists. POST must put a regular file in the link's place, and "victim" keeps its text
// because nothing is written through the link.
TEST(LicenceRoutes, a_planted_link_is_replaced_not_followed) {
  ApiFixture api{utility::ApiContext{}};
  ASSERT_TRUE(api.ready());
  std::filesystem::create_directories(api.home());
  auto victim = api.scratch().write("victim", "keep");
  std::filesystem::create_symlink(victim, api.home() / ".eula_accepted");
  EXPECT_EQ(nlohmann::json::parse(api.call("GET", "/api/eula").body)["accepted"], false);
  EXPECT_EQ(api.call("POST", "/api/eula/accept").status, 200);
  EXPECT_EQ(TempDir::read(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(api.home() / ".eula_accepted"));
}

TEST(LicenceRoutes, unwritable_home_is_reported) {
  TempDir dir;
  // The home path is a regular file, so nothing can be created below it. Unlike missing
  // permissions, this stops root as well.
  auto blocker = dir.write("home", "a file, not a directory");
  utility::ApiContext context;
  context.home_directory = blocker;
  ApiFixture api(context);
  ASSERT_TRUE(api.ready());
  HttpReply reply = api.call("POST", "/api/eula/accept");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with(R"({"success":false,"error":"Failed to save acceptance: )")) << reply.body;
}

TEST(DaemonRoutes, report_and_control_the_job_through_launchctl) {
  TempDir dir;
  auto job_file = dir / "com.vantorel.brindlemoors.end.plist";
  struct Case {
    std::string name;
    bool job_file_exists;
    // Either what the command returned or the failure to run it at all, which the "launchctl
    // missing" case uses.
    Result<ProcessOutput> answer;
    std::string method, path;
    int status;
    std::string body;
  };
  // This label is longer than the job's own name, as it has ".helper" at the end. The case expects
  // "running" all the same, so the match is not on the exact label. The detail is the matching
  // line without its carriage return.
  const std::string label_line = "123\t0\tcom.vantorel.brindlemoors.end.helper";
  // The status route answers 200 even when launchctl cannot be run, and puts the reason into the
  // detail with the state "unknown". Start and stop behave differently: a failed load gives 500
  // with the command's error text, including its newline. On success the command's own output is
  // dropped for a fixed message, which the "noise" texts show.
  const std::vector<Case> cases = {
      {"not installed", false, ProcessOutput{}, "GET", "/api/daemon/status", 200,
       nlohmann::ordered_json({{"state", "not_installed"}, {"detail", "Plist not found: " + job_file.string()}}).dump()},
      {"longer label counts", true, ProcessOutput{0, 0, "PID\tStatus\tLabel\r\n" + label_line + "\r\n", ""}, "GET",
       "/api/daemon/status", 200, nlohmann::ordered_json({{"state", "running"}, {"detail", label_line}}).dump()},
      {"stopped", true, ProcessOutput{0, 0, "-\t0\tcom.apple.other\n", ""}, "GET", "/api/daemon/status", 200,
       R"({"state":"stopped","detail":"Daemon is not loaded"})"},
      {"launchctl missing", true, fail("No such file or directory (os error 2)"), "GET", "/api/daemon/status", 200,
       R"J({"state":"unknown","detail":"Failed to run launchctl: No such file or directory (os error 2)"})J"},
      {"load fails", true, ProcessOutput{5, 0, "", "Load failed: 5: Input/output error\n"}, "POST", "/api/daemon/start",
       500, R"({"success":false,"error":"Load failed: 5: Input/output error\n"})"},
      {"load succeeds", true, ProcessOutput{0, 0, "noise", "noise"}, "POST", "/api/daemon/start", 200,
       R"({"success":true,"message":"Daemon loaded successfully"})"},
      {"unload succeeds", true, ProcessOutput{0, 0, "", ""}, "POST", "/api/daemon/stop", 200,
       R"({"success":true,"message":"Daemon unloaded successfully"})"},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so the job file is removed and then written again only where
    // the case wants it.
    std::filesystem::remove(job_file);
    if (c.job_file_exists) dir.write(job_file.filename(), "<plist/>");
    RecordingRunner runner(c.answer);
    auto manager = platform::make_launchd_service_manager(job_file, runner);
    utility::ApiContext context;
    // The context holds a plain pointer. The runner and the manager are declared before the
    // fixture, so they are destroyed after it and outlive the server that uses them.
    context.service_manager = manager.get();
    ApiFixture api(context);
    ASSERT_TRUE(api.ready());
    HttpReply reply = api.call(c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    // Without a job file the answer is already known, and launchctl must not be run at all.
    if (!c.job_file_exists) {
      EXPECT_TRUE(runner.calls().empty()) << c.name;
    }
    if (c.path == "/api/daemon/start") {
      // The command is given by its full path and takes the job file's path, not its label.
      EXPECT_EQ(runner.argv(), (std::vector<std::string>{"/bin/launchctl", "load", job_file.string()})) << c.name;
    }
    if (c.path == "/api/daemon/stop") {
      EXPECT_EQ(runner.argv(), (std::vector<std::string>{"/bin/launchctl", "unload", job_file.string()}));
    }
  }
}

}  // namespace
}  // namespace bm::test

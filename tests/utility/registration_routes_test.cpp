// Registration through the API with a fake agent program: what it is given (argv,
// working directory, environment, the code on standard input) and how its end becomes
// a reply.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "utility/api/registration_routes.h"
#include "utility/support/api_fixture.h"

namespace bm::test {
namespace {

// Records what it was given into its working directory, then acts as the file "mode"
// there says.
constexpr const char* kFakeAgent = R"SH(#!/bin/sh
for a in "$@"; do printf '%s\0' "$a"; done > argv
pwd > cwd
env > environment
cat > stdin
case "$(cat mode 2>/dev/null)" in
  ok) echo "registered"; exit 0 ;;
  approval) printf 'CERT_APPROVAL_REQUIRED:{"z":1,"a":{"y":true,"b":[{"d":1,"c":2}]}}\n'; echo "needs approval" >&2; exit 2 ;;
  approval_bad_json) printf 'CERT_APPROVAL_REQUIRED:{not json\n'; echo "bad" >&2; exit 2 ;;
  log_first) echo "[log] probing"; printf 'CERT_APPROVAL_REQUIRED:{"a":1}\n'; exit 2 ;;
  marker_exit_1) printf 'CERT_APPROVAL_REQUIRED:{"a":1}\n'; exit 1 ;;
  stderr) echo "out text"; printf 'Registration failed: "denied"\n' >&2; exit 1 ;;
  stdout_only) printf 'only stdout\n'; exit 1 ;;
  silent) exit 1 ;;
  killed) echo "partial"; kill -9 $$ ;;
  slow) exec sleep infinity ;;  # hangs until the route's time limit kills it
  flood) head -c 3000000 /dev/zero | tr '\0' x >&2; echo "the last line" >&2; exit 1 ;;
esac
exit 7
)SH";

// Each test gets a fresh stub agent in bin_ and an API whose home directory is the stub's working
// directory. A test writes "mode" there, sends a request, then reads back the files the stub
// recorded. Because api_ is declared last, it is destroyed before the directory holding the agent.
class RegistrationRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = bin_.path() / "brindlemoors-end";
    // The temporary stream closes at the end of the statement, so the whole script is on disk
    // before any request starts it.
    std::ofstream(agent_) << kFakeAgent;
    ::chmod(agent_.c_str(), 0755);
    utility::ApiContext context;
    context.agent_program = agent_;
    // Short enough for the hanging agent's test to end quickly, yet every other mode, the flood
    // included, has to finish within it. The time-limit test expects this value in its message as
    // "1s".
    context.agent_time_limit = std::chrono::milliseconds(1000);
    api_ = std::make_unique<ApiFixture>(std::move(context));
    ASSERT_TRUE(api_->ready());
    // The home directory must exist before set_mode writes into it; opening the stream would
    // otherwise fail without any error being reported.
    std::filesystem::create_directories(api_->home());
  }
  // Replaces the earlier mode, so one test can play several agents in turn. The stub reads the
  // file after recording its input; a mode it doesn't know makes it exit with 7.
  void set_mode(const std::string& mode) { std::ofstream(api_->home() / "mode") << mode; }
  // Splits the record at NUL bytes, which keeps empty arguments and arguments holding newlines,
  // such as a PEM text, intact. The program's own name is not in the list, because the stub
  // records only "$@".
  std::vector<std::string> recorded_argv() {
    std::string raw = TempDir::read(api_->home() / "argv");
    std::vector<std::string> out;
    for (std::size_t at = 0; at < raw.size();) {
      auto end = raw.find('\0', at);
      out.push_back(raw.substr(at, end - at));
      // Steps over the NUL: for "init" the NUL is found at 4 and the next argument starts at 5.
      // The stub ends each argument with a NUL, the last one included, and the loop depends on
      // that.
      at = end + 1;
    }
    return out;
  }

  TempDir bin_;
  std::filesystem::path agent_;
  std::unique_ptr<ApiFixture> api_;
};

TEST_F(RegistrationRoutesTest, runs_the_agent_with_exact_arguments_and_the_code_on_stdin) {
  set_mode("ok");
  HttpReply reply = api_->call("POST", "/api/init",
                               R"({"auth_manager_endpoint":"https://am.example","end_name":"mac 1","protection_code":"  c0de "})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"success":true,"message":"Registration successful"})");
  // The protection code itself must not appear here; the arguments only announce that it comes on
  // standard input.
  EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"init", "--auth-manager-endpoint", "https://am.example",
                                                       "--end-name", "mac 1", "--protection-code-stdin"}));
  // The code arrives with its blanks untouched and one newline added.
  EXPECT_EQ(TempDir::read(api_->home() / "stdin"), "  c0de \n");
  EXPECT_EQ(TempDir::read(api_->home() / "cwd"), api_->home().string() + "\n");
  std::string environment = TempDir::read(api_->home() / "environment");
  EXPECT_NE(environment.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos);
  // Looks for test-runner variables, which would show that the agent had inherited the environment
  // of the calling process.
  EXPECT_EQ(environment.find("GTEST"), std::string::npos) << environment;

  // With the optional fields absent, their options are left out instead of being passed with empty
  // values, and standard input is empty. The stub overwrites its records on each run, so the
  // checks below see this second run.
  EXPECT_EQ(api_->call("POST", "/api/init", R"({"auth_manager_endpoint":"https://am.example"})").status, 200);
  EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"init", "--auth-manager-endpoint", "https://am.example"}));
  EXPECT_EQ(TempDir::read(api_->home() / "stdin"), "");
}

TEST_F(RegistrationRoutesTest, with_cert_passes_the_certificate_always) {
  set_mode("ok");
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The empty endpoint is accepted on this route and passed on as an empty argument, whereas
  // /api/init answers it with 400.
  nlohmann::json body = {{"auth_manager_endpoint", ""}, {"accepted_server_cert_pem", pem}, {"end_name", "n"}};
  EXPECT_EQ(api_->call("POST", "/api/init-with-cert", body.dump()).status, 200);
  EXPECT_EQ(recorded_argv(), (std::vector<std::string>{"init", "--auth-manager-endpoint", "", "--accept-server-cert",
                                                       pem, "--end-name", "n"}));
  body["accepted_server_cert_pem"] = "";
  EXPECT_EQ(api_->call("POST", "/api/init-with-cert", body.dump()).status, 200);
  // Index 4 is the value after "--accept-server-cert": init is 0, the endpoint option and its
  // value are 1 and 2, the certificate option is 3. An empty certificate therefore still takes its
  // place in the list.
  EXPECT_EQ(recorded_argv()[4], "");
}

TEST_F(RegistrationRoutesTest, the_agent_end_decides_the_reply) {
  const std::string init = R"({"auth_manager_endpoint":"https://am.example"})";
  const std::string with_cert = R"({"auth_manager_endpoint":"https://am.example","accepted_server_cert_pem":"x"})";
  struct Case {
    std::string mode, route, body;
    int status;
    std::string reply;
  };
  // Approval is reported only when four things hold: the route is /api/init, the exit code is 2,
  // standard output starts with the marker, and valid JSON follows it. Each failing row breaks one
  // of these or has no marker at all. The error text is standard error if there is any, otherwise
  // standard output, so "log_first" returns its output and "silent" an empty string. The
  // certificate details come back with sorted keys at every depth: "z" before "a" turns into "a"
  // before "z".
  const std::vector<Case> cases = {
      {"approval", "/api/init", init, 200,
       R"({"cert_approval_required":true,"cert_info":{"a":{"b":[{"c":2,"d":1}],"y":true},"z":1}})"},
      {"approval", "/api/init-with-cert", with_cert, 500, R"({"success":false,"error":"needs approval\n"})"},
      {"approval_bad_json", "/api/init", init, 500, R"({"success":false,"error":"bad\n"})"},
      {"log_first", "/api/init", init, 500,
       R"({"success":false,"error":"[log] probing\nCERT_APPROVAL_REQUIRED:{\"a\":1}\n"})"},
      {"marker_exit_1", "/api/init", init, 500, R"({"success":false,"error":"CERT_APPROVAL_REQUIRED:{\"a\":1}\n"})"},
      {"stderr", "/api/init", init, 500, R"({"success":false,"error":"Registration failed: \"denied\"\n"})"},
      {"stdout_only", "/api/init", init, 500, R"({"success":false,"error":"only stdout\n"})"},
      {"silent", "/api/init", init, 500, R"({"success":false,"error":""})"},
      {"killed", "/api/init", init, 500, R"({"success":false,"error":"partial\n"})"},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    HttpReply reply = api_->call("POST", c.route, c.body);
    EXPECT_EQ(reply.status, c.status) << c.mode << " " << c.route;
    EXPECT_EQ(reply.body, c.reply) << c.mode << " " << c.route;
  }
}

TEST_F(RegistrationRoutesTest, refuses_values_the_agent_could_read_as_options) {
  struct Case {
    std::string route, body, error;
  };
  // The first row shows that an empty endpoint counts as missing. In the last row the raw literal
  // keeps "\n" as a JSON escape, so the line break exists only once the body has been parsed; it
  // matters because the code is sent to the agent as one line.
  const std::vector<Case> cases = {
      {"/api/init", R"({"auth_manager_endpoint":""})", "auth_manager_endpoint is required"},
      {"/api/init", R"({"auth_manager_endpoint":"--protection-code-stdin"})",
       "auth_manager_endpoint must not begin with \"--\""},
      {"/api/init", R"({"auth_manager_endpoint":"https://a","end_name":"--accept-server-cert"})",
       "end_name must not begin with \"--\""},
      {"/api/init-with-cert", R"({"auth_manager_endpoint":"https://a","accepted_server_cert_pem":"--end-name"})",
       "accepted_server_cert_pem must be a PEM text"},
      {"/api/init", R"({"auth_manager_endpoint":"https://a","protection_code":"a\nb"})",
       "protection_code must be a single line"},
  };
  for (const auto& c : cases) {
    // Clears the record of an earlier run, so that finding the file after the request proves the
    // agent was started. Removing a file that isn't there is no error.
    std::filesystem::remove(api_->home() / "argv");
    HttpReply reply = api_->call("POST", c.route, c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    // ordered_json keeps "success" before "error"; the plain json type would sort the keys and the
    // strings would differ.
    EXPECT_EQ(reply.body, nlohmann::ordered_json({{"success", false}, {"error", c.error}}).dump()) << c.body;
    EXPECT_FALSE(std::filesystem::exists(api_->home() / "argv")) << "the agent ran for " << c.body;
  }
}

TEST_F(RegistrationRoutesTest, refuses_a_nul_inside_a_text) {
  // The agent's argument list would end the text at the NUL.
  for (std::string body : {R"({"auth_manager_endpoint":"a\u0000b"})",
                           R"({"auth_manager_endpoint":"https://a","end_name":"x\u0000--end-name"})",
                           R"({"auth_manager_endpoint":"https://a","protection_code":"\u0000"})"}) {
    std::filesystem::remove(api_->home() / "argv");
    HttpReply reply = api_->call("POST", "/api/init", body);
    EXPECT_EQ(reply.status, 400) << body;
    // This refusal is plain text from reading the body, not the JSON object that the value checks
    // return. It covers the protection code too, although that goes to standard input and not into
    // the argument list.
    EXPECT_EQ(reply.body,
              "Json deserialize error: invalid value: a string holding a NUL character, expected a string without one")
        << body;
    EXPECT_FALSE(std::filesystem::exists(api_->home() / "argv")) << "the agent ran for " << body;
  }
}

TEST_F(RegistrationRoutesTest, keeps_only_the_end_of_a_flood_of_output) {
  set_mode("flood");
  HttpReply reply = api_->call("POST", "/api/init", R"({"auth_manager_endpoint":"https://a"})");
  EXPECT_EQ(reply.status, 500);
  auto error = nlohmann::json::parse(reply.body).value("error", "");
  // The kept output is 64 KiB; the extra 1 KiB leaves room for the notice line in front of it.
  EXPECT_LE(error.size(), 65 * 1024u);
  // The stub writes 3000000 "x" bytes and then "the last line" with its newline, 14 bytes, giving
  // 3000014. Keeping the last 65536 leaves out 2934478.
  EXPECT_TRUE(error.starts_with("[the first 2934478 bytes of the agent's output were left out]\n")) << error.substr(0, 100);
  EXPECT_TRUE(error.ends_with("xxxthe last line\n")) << error.substr(error.size() - std::min<std::size_t>(error.size(), 100));
}

TEST_F(RegistrationRoutesTest, an_agent_that_hangs_is_stopped_at_the_time_limit) {
  set_mode("slow");
  HttpReply reply = api_->call("POST", "/api/init", R"({"auth_manager_endpoint":"https://a"})");
  EXPECT_EQ(reply.status, 500);
  // The limit of 1000 ms set in SetUp appears here as "1s".
  EXPECT_EQ(reply.body, R"({"success":false,"error":"The agent did not finish registering within 1s and was stopped"})");
}

TEST(RegistrationRoutes, no_agent_beside_the_utility) {
  ApiFixture api{utility::ApiContext{}};
  ASSERT_TRUE(api.ready());
  for (std::string route : {"/api/init", "/api/init-with-cert"}) {
    // One body serves both routes: each finds the fields it needs and accepts the empty
    // certificate, so the reply comes from the attempt to start the agent and not from a value
    // check.
    HttpReply reply = api.call("POST", route, R"({"auth_manager_endpoint":"x","accepted_server_cert_pem":""})");
    EXPECT_EQ(reply.status, 500);
    // The delimiter J is needed because the text holds a closing parenthesis followed by a quote,
    // which would end an ordinary raw string.
    EXPECT_EQ(reply.body, R"J({"success":false,"error":"Failed to run end binary: No such file or directory (os error 2)"})J");
  }
}

TEST(FindEndBinary, looks_only_beside_the_executable) {
  TempDir dir;
  // Neither file exists yet: a missing agent gives an empty path, not an error. The utility's own
  // file is never created in this test, so only the directory part of its path counts.
  EXPECT_EQ(utility::find_end_binary(dir / "brindlemoors-end-utility"), std::filesystem::path());
  dir.write("brindlemoors-end", "");
  EXPECT_EQ(utility::find_end_binary(dir / "brindlemoors-end-utility"), dir / "brindlemoors-end");
  EXPECT_EQ(utility::find_end_binary(""), std::filesystem::path());
}

}  // namespace
}  // namespace bm::test

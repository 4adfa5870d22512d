// The utility program's command line, run as a process: a copy of it with a fake agent
// beside it, its home directory on a tmpfs of a private mount namespace.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/process_runner.h"
#include "support/require_root.h"
#include "support/temp_dir.h"

namespace bm::utility {
namespace {

// Each test has a directory of its own holding a copy of the utility. with_agent() puts the fake
// agent beside it and sets how that agent ends, run() starts the utility, and record() returns
// what the agent noted about its call. A test that skips with_agent() has no agent at all.
class UtilityCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating a mount namespace and mounting a tmpfs in it both need root.
    BM_REQUIRE_ROOT();
    std::filesystem::copy_file(BM_UTILITY_BINARY, dir_ / "brindlemoors-end-utility");
  }
  void with_agent(const std::string& outcome) {
    // Called once per case by some tests; without the overwrite option copy_file() would fail on
    // the second call.
    std::filesystem::copy_file(BM_SOURCE_DIR "/tests/utility/fake_agent.sh", dir_ / "brindlemoors-end",
                               std::filesystem::copy_options::overwrite_existing);
    dir_.write("agent-exit", outcome);
  }
  ProcessOutput run(const std::vector<std::string>& args, const std::string& input = "") {
    // The shell takes the first argument after its script as $0, here the utility, and the rest as
    // "$@", whose quotes keep empty arguments such as the value of --end-name "". Private
    // propagation keeps the tmpfs out of the host's mounts, and exec makes the exit code the
    // utility's own.
    std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs tmpfs /var/lib && exec \"$0\" \"$@\"",
                                  (dir_ / "brindlemoors-end-utility").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run_process(argv, ProcessOptions{.standard_input = input});
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : ProcessOutput{};
  }
  std::string record() const { return bm::test::TempDir::read(dir_ / "agent-record"); }

  bm::test::TempDir dir_;
};

std::string host_name() {
  auto ran = run_process({"/bin/hostname"});
  std::string name = ran ? ran->standard_output : "";
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

TEST_F(UtilityCli, init_runs_the_agent_with_the_code_on_its_standard_input) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string want_record;
  };
  const std::vector<std::string> base{"init", "--auth-manager-endpoint", "https://am.test"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // /var/lib is a fresh, empty tmpfs, so the agent can report this working directory only if it
  // was created during the run.
  const std::string head = "cwd=/var/lib/brindlemoors-end\narg=init\narg=--auth-manager-endpoint\narg=https://am.test\n";
  // In the first case "  ab \r\n" reaches the agent as "  ab ": the line ending goes, the spaces
  // stay. Where no code is left, --protection-code-stdin must be missing too, not just the input.
  const Case cases[] = {
      {"spaces kept, CR and LF dropped", with({"--end-name", "box"}), "  ab \r\n",
       head + "arg=--end-name\narg=box\narg=--protection-code-stdin\nstdin=  ab \n"},
      {"end of input sends no code", with({"--end-name", "box"}), "", head + "arg=--end-name\narg=box\n"},
      {"an empty line sends no code", with({"--end-name", "box"}), "\n", head + "arg=--end-name\narg=box\n"},
      {"an empty name is not passed", with({"--end-name", ""}), "c\n", head + "arg=--protection-code-stdin\nstdin=c\n"},
      {"the host name is the default name", base, "",
       head + "arg=--end-name\narg=" + host_name() + "\n"},
  };
  with_agent("0");
  for (const auto& c : cases) {
    // A record left by the previous case could otherwise be taken for this one's if the agent did
    // not run.
    std::filesystem::remove(dir_ / "agent-record");
    ProcessOutput out = run(c.args, c.input);
    EXPECT_EQ(out.exit_code, 0) << c.name << out.standard_error;
    EXPECT_EQ(out.standard_output, "Protection Code: ") << c.name;
    EXPECT_EQ(record(), c.want_record) << c.name;
  }
}

TEST_F(UtilityCli, init_reports_how_registration_failed) {
  struct Case {
    const char* agent;
    std::string err;
  };
  // Only the agent's exit code 2 has a message of its own; any other code here, or death by a
  // signal, gives the plain one. The utility exits with 1 in each case and does not pass on the
  // agent's code.
  const Case cases[] = {
      {"3", "Registration failed\n"},
      {"kill", "Registration failed\n"},
      {"2",
       "Registration failed: the Authorization Manager's certificate must be approved first.\n"
       "Start brindlemoors-end-utility without arguments to open the window, register there, review the "
       "certificate and accept it if it is the one you expect.\n"},
  };
  for (const auto& c : cases) {
    with_agent(c.agent);
    ProcessOutput out = run({"init", "--auth-manager-endpoint", "https://am.test"}, "code\n");
    EXPECT_EQ(out.exit_code, 1) << c.agent;
    EXPECT_EQ(out.standard_error, c.err) << c.agent;
  }
}

TEST_F(UtilityCli, init_without_an_agent_beside_the_utility_fails) {
  ProcessOutput out = run({"init", "--auth-manager-endpoint", "https://am.test"}, "code\n");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.standard_error.starts_with("Failed to run end binary: ")) << out.standard_error;
}

TEST_F(UtilityCli, help_and_usage_errors_have_their_exit_codes) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // 70000 lies above 65535, the highest TCP port. Usage errors exit with 2, which tells them apart
  // from the 1 of a registration that failed.
  const Case cases[] = {
      {{"--help"}, 0},
      {{"bogus"}, 2},
      {{"init"}, 2},
      {{"serve", "--port", "70000"}, 2},
  };
  for (const auto& c : cases) {
    ProcessOutput out = run(c.args);
    EXPECT_EQ(out.exit_code, c.code) << testing::PrintToString(c.args) << out.standard_error;
    // Help belongs on standard output and usage errors on standard error, so each is looked for on
    // its own stream.
    EXPECT_NE((c.code == 0 ? out.standard_output : out.standard_error), "") << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace bm::utility

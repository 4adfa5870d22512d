/*
 * Registers the end by running the agent as a child process and turning the way it ended into a
 * message and an exit code. The protection code is asked for first; then the child is spawned, the
 * code is written to its standard input if there is one, and the child is waited for. Callers see
 * only 0 or 1, whatever code the agent itself returned.
 */
#include "utility/cli/init_command.h"

#include <iostream>

#include "common/spawned_process.h"
#include "shared/product_paths.h"
#include "utility/cli/protection_code_prompt.h"

namespace bm::utility {
namespace {

constexpr std::string_view kAgentProgramName = shared::kAgentProgramName;

// The agent's exit code when the Authorization Manager's certificate needs approval.
constexpr int kCertificateApprovalRequired = 2;

}  // namespace

std::vector<std::string> agent_init_argv(const std::filesystem::path& agent, const std::string& endpoint,
                                         const std::string& end_name, bool with_protection_code) {
  std::vector<std::string> argv{agent.string(), "init", "--auth-manager-endpoint", endpoint};
  if (!end_name.empty()) argv.insert(argv.end(), {"--end-name", end_name});
  if (with_protection_code) argv.push_back("--protection-code-stdin");
  return argv;
}

int run_init_command(const std::filesystem::path& agent, const std::string& endpoint, const std::string& end_name,
                     const std::filesystem::path& home) {
  // The error-code overload keeps a failed creation from throwing; a directory that already exists
  // is no error.
  std::error_code ignored;
  std::filesystem::create_directories(home, ignored);
  const std::string code = prompt_protection_code();
  if (agent.empty()) {
    std::cerr << "Failed to run end binary: " << kAgentProgramName << " is not installed beside the utility\n";
    return 1;
  }
  const bool with_code = !code.empty();
  // The flag and the pipe both follow with_code and must agree: with an empty code the child
  // inherits standard input and is not told to expect a code there.
  auto child = spawn_process(agent_init_argv(agent, endpoint, end_name, with_code),
                             SpawnOptions{with_code ? ChildInput::pipe : ChildInput::inherit, false, home.string()});
  if (!child) {
    std::cerr << "Failed to run end binary: " << child.error().message << "\n";
    return 1;
  }
  if (with_code) (void)child->send_input(code + "\n");  // the exit status tells whether it was read
  auto ended = child->wait();
  if (!ended) {
    std::cerr << "Failed to run end binary: " << ended.error().message << "\n";
    return 1;
  }
  // The exit code counts only when no signal ended the child, hence the paired tests here and
  // below.
  if (ended->signal == 0 && ended->exit_code == 0) return 0;
  if (ended->signal == 0 && ended->exit_code == kCertificateApprovalRequired) {
    std::cerr << "Registration failed: the Authorization Manager's certificate must be approved first.\n"
                 "Start brindlemoors-end-utility without arguments to open the window, register there, review the "
                 "certificate and accept it if it is the one you expect.\n";
    return 1;
  }
  std::cerr << "Registration failed\n";
  return 1;
}

}  // namespace bm::utility

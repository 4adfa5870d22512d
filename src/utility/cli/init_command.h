#pragma once
// `init`: registers the end from the terminal by running the agent's own init.
#include <filesystem>
#include <string>
#include <vector>

namespace bm::utility {

// The agent's arguments: the code travels on its standard input, never in its argv.
std::vector<std::string> agent_init_argv(const std::filesystem::path& agent, const std::string& endpoint,
                                         const std::string& end_name, bool with_protection_code);

// Asks for the protection code, runs the agent (empty: none was found) in the home
// directory with the terminal as its output, and returns the exit code for the utility.
int run_init_command(const std::filesystem::path& agent, const std::string& endpoint, const std::string& end_name,
                     const std::filesystem::path& home);

}  // namespace bm::utility

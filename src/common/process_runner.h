#pragma once
// Runs a program by absolute path, without a shell, and collects what it printed.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace bm {

struct ProcessOptions {
  // nullopt inherits the caller's environment; a value replaces it entirely.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> working_directory;
  std::string standard_input;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Of each output stream only the last this many bytes are kept.
  std::size_t max_output_bytes = std::size_t(-1);
  // Once stopped (the requester left, the server stops) the child is killed and the run
  // fails; a run that is stopped before it starts starts nothing.
  std::stop_token stop;
};

struct ProcessOutput {
  int exit_code = 0;         // -1 when the child ended through a signal
  int signal = 0;            // the signal that ended it, or 0
  std::string standard_output;
  std::string standard_error;
  std::size_t standard_output_cut = 0;  // bytes left out before what was kept
  std::size_t standard_error_cut = 0;
};

// argv[0] must be an absolute path. The answer comes when the program itself ends,
// whatever it left running. Fails when the program cannot be started, outlives the
// time-out or is stopped (it is then killed).
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const ProcessOptions& options = {});

}  // namespace bm

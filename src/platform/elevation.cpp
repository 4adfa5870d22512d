/*
 * Runs a script through the system's elevation command and turns a failed run, an end by signal or
 * a non-zero exit code into an error.
 */
#include "platform/elevation.h"

#include <chrono>
#include <fmt/format.h>

namespace bm::platform {

Result<void> run_script_as_administrator(CommandRunner& runner, const std::filesystem::path& script) {
  ProcessOptions options;
  // The limit spans the password prompt and the script's whole run, because the command ends only
  // when the script does.
  options.timeout = std::chrono::hours(24);
  const auto argv = elevated_script_argv(script);
  auto output = runner.run(argv, options);
  if (!output) return std::unexpected(output.error());
  if (output->signal != 0)
    return fail(fmt::format("{} ended through signal {}: {}", argv.front(), output->signal, output->standard_error));
  if (output->exit_code != 0)
    return fail(fmt::format("{} exited with code {}: {}", argv.front(), output->exit_code, output->standard_error));
  return {};
}

}  // namespace bm::platform

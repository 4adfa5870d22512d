/*
 * Runs the update dialogue over streams supplied by the caller. Both commands start with a check
 * and print it through the same function. Applying goes on only if an update is offered, asks for
 * confirmation unless that was waived, and gives the updater a callback that feeds the progress
 * bar. Failures and the bar go to the error stream, the rest to the output stream.
 */
#include "utility/cli/update_commands.h"

#include <iostream>
#include <string>

#include <fmt/format.h>

#include "utility/cli/progress_bar.h"

namespace bm::utility {

void print_update_status(const UpdateStatus& status, Terminal& terminal) {
  terminal.out << fmt::format("Current version: {}\n", status.current_version);
  if (status.error) {
    // Flushed first so that the version line appears before the error when both streams share a
    // terminal.
    terminal.out.flush();
    terminal.err << fmt::format("Update check failed: {}\n", *status.error);
    return;
  }
  if (status.latest_version && status.update_available) {
    terminal.out << fmt::format("Version {} is available{}.\n", *status.latest_version,
                                status.security ? " (security update)" : "");
    if (status.notes_url) terminal.out << fmt::format("Release notes: {}\n", *status.notes_url);
    terminal.out << "Run 'update-apply' to install it.\n";
    return;
  }
  terminal.out << "This is the latest version.\n";
}

int run_update_check(Updater& updater, Terminal& terminal) {
  print_update_status(updater.check(), terminal);
  return 0;
}

bool is_yes_answer(const std::string& answer) {
  constexpr const char* kSpace = " \t\n\r\f\v";
  std::size_t first = answer.find_first_not_of(kSpace);
  if (first == std::string::npos) return false;
  // For " yes \n" the first kept index is 1 and the last is 3, so three characters remain: "yes".
  std::string trimmed = answer.substr(first, answer.find_last_not_of(kSpace) - first + 1);
  return trimmed == "yes" || trimmed == "y" || trimmed == "Y";
}

int run_update_apply(Updater& updater, bool yes, Terminal& terminal) {
  UpdateStatus status = updater.check();
  print_update_status(status, terminal);
  if (!status.latest_version || !status.update_available) return 0;
  const std::string version = *status.latest_version;
  if (!yes) {
    terminal.out << fmt::format("Install version {} now? Active channels will be interrupted. [y/N] ", version);
    terminal.out.flush();
    std::string answer;
    // At end of input the answer stays empty, which is not a yes, so an unattended run without the
    // yes option cancels.
    std::getline(terminal.in, answer);
    if (!is_yes_answer(answer)) {
      terminal.out << "Cancelled.\n";
      return 0;
    }
  }
  terminal.out << fmt::format("Downloading and verifying version {}...\n", version);
  terminal.out.flush();
  ProgressBar bar(terminal.err, terminal.err_is_terminal);
  auto applied = updater.apply(version, [&](std::uint64_t received, std::uint64_t size) { bar.show(received, size); });
  // Comes before either result message, on failure too, so that the text does not land on the
  // bar's line.
  bar.finish();
  if (!applied) {
    terminal.err << fmt::format("Update failed: {}\n", applied.error().message);
    return 1;
  }
  if (applied->installed) {
    terminal.out << fmt::format("Version {} has been installed.\n", applied->version);
  } else {
    terminal.out << fmt::format("The installer for version {} has been started.\n", applied->version);
  }
  return 0;
}

}  // namespace bm::utility

#pragma once
// `update-check` and `update-apply`: the terminal dialogue around the updater.
#include <iosfwd>

#include "utility/updater/updater.h"

namespace bm::utility {

struct Terminal {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;  // a download progress bar is drawn on `err`
};

void print_update_status(const UpdateStatus& status, Terminal& terminal);

// Exit code 0, also when the check failed.
int run_update_check(Updater& updater, Terminal& terminal);

// Exit code 0 when installed, nothing to install or cancelled; 1 when the update failed.
int run_update_apply(Updater& updater, bool yes, Terminal& terminal);

// Whether a confirmation answer means yes: "yes", "y" or "Y" around white space.
bool is_yes_answer(const std::string& answer);

}  // namespace bm::utility

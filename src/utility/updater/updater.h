#pragma once
// The updater: checks the signed manifest for a newer version, downloads and verifies
// the offered package and starts the system installer on it, then follows the installer
// on a thread of its own. One update at a time per process.
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "utility/updater/package_download.h"
#include "utility/updater/update_settings.h"
#include "utility/updater/update_status.h"

namespace bm::utility {

struct AppliedUpdate {
  std::string version;
  // The installer was waited for and succeeded; otherwise it was started and runs on.
  bool installed = false;
};

class Updater {
 public:
  explicit Updater(UpdateSettings settings);

  // Never fails: a failed check is carried in `error`.
  UpdateStatus check();
  // Installs expected_version when it is still the one on offer. Returns once the
  // verified package has been handed to the installer, or, for an installer that is
  // waited for, once it has ended: what was done, or why not (the installer's own
  // reason included).
  Result<AppliedUpdate> apply(const std::string& expected_version, const DownloadProgress& progress = {});
  InstallStatus install_status() const;

 private:
  Result<AppliedUpdate> install_and_wait(const std::string& version, const std::filesystem::path& package);

  struct State;
  std::shared_ptr<State> state_;  // shared with installer waiters, which may outlive a call
};

// The process's updater, with the settings the program was built with.
Updater& process_updater();

}  // namespace bm::utility

/*
 * Checks for updates and applies them, running one installation at a time. check and apply both
 * evaluate a freshly fetched manifest against the baseline version; apply then downloads the
 * package and starts the installer, either waiting for it or following it on a detached thread.
 * The in_progress flag is taken at the start of apply and given back by refuse on an early failure
 * or by finish_install once an installer has ended. The install status is shared with other
 * threads and is copied in and out under the mutex.
 */
#include "utility/updater/updater.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/process_runner.h"
#include "common/spawned_process.h"
#include "common/utf8.h"
#include "utility/updater/manifest_fetch.h"
#include "utility/updater/version_number.h"

namespace bm::utility {

// Held by shared_ptr so that the detached installer thread can keep its own reference and finish
// even after the Updater is gone.
struct Updater::State {
  explicit State(UpdateSettings s) : settings(std::move(s)) {}

  const UpdateSettings settings;
  std::atomic<bool> in_progress{false};
  mutable std::mutex mutex;
  InstallStatus install;                   // guarded by mutex
  std::optional<std::string> installed;    // guarded by mutex: a version this process installed

  InstallStatus install_copy() const {
    std::lock_guard lock(mutex);
    return install;
  }
  void set_install(InstallStatus status) {
    std::lock_guard lock(mutex);
    install = std::move(status);
  }
  // An empty failure text means success. The flag is cleared last, after the new status and
  // installed version are stored, so an apply that gets in next already compares offers with the
  // new version.
  void finish_install(const std::string& version, const std::string& failure) {
    {
      std::lock_guard lock(mutex);
      if (failure.empty()) {
        install = InstallStatus{"installed", version, std::nullopt, false};
        installed = version;
      } else {
        install = InstallStatus{"failed", version, failure, false};
      }
    }
    in_progress = false;
  }
  // What offers are compared with: the running version, or the one this process has
  // since installed, so that only a release newer than both is offered again.
  std::string baseline_version() const {
    std::lock_guard lock(mutex);
    // With 1.2.0 running and 1.3.0 installed by this process, the baseline is 1.3.0, so the same
    // release is not offered again before a restart.
    return installed.value_or(settings.current_version);
  }
};

namespace {

constexpr std::size_t kReasonLimit = 2000;

// What a failed installer said: its error output (dpkg writes its reasons there), else
// the last line of its standard output; only the end of a long text, whole lines.
std::string installer_reason(const ProcessOutput& output) {
  // Text that is all white space gives an empty view, which sends the search on to standard
  // output.
  auto trimmed = [](std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string_view{};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  };
  std::string_view reason = trimmed(output.standard_error);
  if (reason.empty()) {
    reason = trimmed(output.standard_output);
    // The text is trimmed already, so the last newline stands before a non-empty line; with no
    // newline the whole text is used.
    if (auto last = reason.rfind('\n'); last != std::string_view::npos) reason.remove_prefix(last + 1);
  }
  if (reason.size() > kReasonLimit) {
    // The end is kept, as the closing lines tend to hold the cause. A text of 2500 bytes loses its
    // first 500 and then the rest of the line the cut fell in; a single long line keeps its last
    // 2000 bytes.
    reason.remove_prefix(reason.size() - kReasonLimit);
    if (auto line = reason.find('\n'); line != std::string_view::npos) reason.remove_prefix(line + 1);
  }
  // Needed after the cut as well, which may have split a multi-byte character.
  return replace_invalid_utf8(reason);
}

// Empty for success, else why the installer failed, with the reason it gave, if any.
std::string installer_outcome(const Result<ExitStatus>& ended, std::string_view reason = {}) {
  if (!ended) return fmt::format("could not wait for the installer: {}", ended.error().message);
  // Tested before the exit code, which says nothing useful about a process ended by a signal.
  if (ended->signal != 0) return "the installer was terminated";
  if (ended->exit_code == 0) return {};
  if (reason.empty()) return fmt::format("the installer exited with code {}", ended->exit_code);
  return fmt::format("the installer exited with code {}: {}", ended->exit_code, reason);
}

}  // namespace

Updater::Updater(UpdateSettings settings) : state_(std::make_shared<State>(std::move(settings))) {}

InstallStatus Updater::install_status() const { return state_->install_copy(); }

UpdateStatus Updater::check() {
  UpdateStatus status;
  status.current_version = state_->settings.current_version;
  status.install = state_->install_copy();
  // Does not take in_progress, so a check can run during an installation; the install status
  // copied above may then be older than the answer.
  auto found = fetch_update(state_->settings, state_->baseline_version());
  if (!found) {
    status.error = found.error().message;
    return status;
  }
  status.latest_version = found->latest_version;
  if (found->update) {
    status.update_available = true;
    status.security = found->update->security;
    status.notes_url = found->update->notes_url;
    status.package_size = found->update->size;
  }
  return status;
}

Result<AppliedUpdate> Updater::apply(const std::string& expected_version, const DownloadProgress& progress) {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
  // just one goes on.
  if (state_->in_progress.exchange(true)) return fail("an update is already in progress");
  // Gives the flag back; each early return between here and the start of an installer must go
  // through it, or later calls would be turned away.
  auto refuse = [this](std::string message) {
    state_->in_progress = false;
    return fail(std::move(message));
  };
  auto found = fetch_update(state_->settings, state_->baseline_version());
  if (!found) return refuse(found.error().message);
  if (!found->update) return refuse("no update is available");
  const AvailableUpdate& update = *found->update;
  // The manifest is fetched anew here, so the offer may differ from the one the caller was shown.
  // If 1.3.0 was expected and 1.4.0 is now offered, nothing is downloaded.
  if (update.version != expected_version)
    return refuse(fmt::format("the available version changed to {}; check for updates again", update.version));
  auto package = download_package(update, state_->settings, progress);
  if (!package) return refuse(package.error().message);
  if (state_->settings.wait_for_installer) return install_and_wait(update.version, *package);
  auto installer = spawn_process(state_->settings.installer_argv(package->string()),
                                 SpawnOptions{ChildInput::null_device, true, std::nullopt});
  if (!installer) return refuse(fmt::format("failed to start the installer: {}", installer.error().message));

  // Set before the thread starts; otherwise a quick installer's final status could be overwritten
  // with "installing".
  state_->set_install(InstallStatus{"installing", update.version, std::nullopt, false});
  // The thread owns copies of the state pointer and version and takes over the process, so it uses
  // nothing of this call or of the Updater.
  std::thread([state = state_, process = std::move(*installer), version = update.version]() mutable {
    state->finish_install(version, installer_outcome(process.wait()));
  }).detach();
  // False because the outcome is not known yet; install_status reports it later.
  return AppliedUpdate{update.version, false};
}

Result<AppliedUpdate> Updater::install_and_wait(const std::string& version, const std::filesystem::path& package) {
  state_->set_install(InstallStatus{"installing", version, std::nullopt, false});
  ProcessOptions options;
  options.timeout = state_->settings.installer_time_limit;
  auto ran = run_process(state_->settings.installer_argv(package.string()), options);
  // A failure to run the installer at all and a bad exit both end up as text, so finish_install is
  // reached either way and releases the flag that apply took.
  const std::string failure =
      ran ? installer_outcome(ExitStatus{ran->exit_code, ran->signal}, installer_reason(*ran))
          : fmt::format("failed to run the installer: {}", ran.error().message);
  state_->finish_install(version, failure);
  if (!failure.empty()) return fail(failure);
  return AppliedUpdate{version, true};
}

}  // namespace bm::utility

#include "utility/updater/updater.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/spawned_process.h"
#include "utility/updater/manifest_fetch.h"
#include "utility/updater/version_number.h"

namespace bm::utility {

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
  // What offers are compared with: the running version, or the one this process has
  // since installed, so that only a release newer than both is offered again.
  std::string baseline_version() const {
    std::lock_guard lock(mutex);
    return installed.value_or(settings.current_version);
  }
};

namespace {

std::string installer_outcome(const Result<ExitStatus>& ended) {
  if (!ended) return fmt::format("could not wait for the installer: {}", ended.error().message);
  if (ended->signal != 0) return "the installer was terminated";
  if (ended->exit_code != 0) return fmt::format("the installer exited with code {}", ended->exit_code);
  return {};
}

}  // namespace

Updater::Updater(UpdateSettings settings) : state_(std::make_shared<State>(std::move(settings))) {}

InstallStatus Updater::install_status() const { return state_->install_copy(); }

UpdateStatus Updater::check() {
  UpdateStatus status;
  status.current_version = state_->settings.current_version;
  status.install = state_->install_copy();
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

Result<std::string> Updater::apply(const std::string& expected_version, const DownloadProgress& progress) {
  if (state_->in_progress.exchange(true)) return fail("an update is already in progress");
  auto refuse = [this](std::string message) {
    state_->in_progress = false;
    return fail(std::move(message));
  };
  auto found = fetch_update(state_->settings, state_->baseline_version());
  if (!found) return refuse(found.error().message);
  if (!found->update) return refuse("no update is available");
  const AvailableUpdate& update = *found->update;
  if (update.version != expected_version)
    return refuse(fmt::format("the available version changed to {}; check for updates again", update.version));
  auto package = download_package(update, state_->settings, progress);
  if (!package) return refuse(package.error().message);
  auto installer = spawn_process(state_->settings.installer_argv(package->string()),
                                 SpawnOptions{ChildInput::null_device, true, std::nullopt});
  if (!installer) return refuse(fmt::format("failed to start the installer: {}", installer.error().message));

  state_->set_install(InstallStatus{"installing", update.version, std::nullopt, false});
  std::thread([state = state_, process = std::move(*installer), version = update.version]() mutable {
    std::string failure = installer_outcome(process.wait());
    if (failure.empty()) {
      std::lock_guard lock(state->mutex);
      state->install = InstallStatus{"installed", version, std::nullopt, false};
      state->installed = version;
    } else {
      state->set_install(InstallStatus{"failed", version, failure, false});
    }
    state->in_progress = false;
  }).detach();
  return update.version;
}

}  // namespace bm::utility

/*
 * Polls the application's folder through the given probe and finishes once the folder and the
 * daemon's executable both count as deleted.
 */
#include "daemon/app_removal_watch.h"

#include <sys/stat.h>

#include "daemon/daemon_log.h"

namespace bm::daemon {

std::filesystem::path removal_watch_path(const std::filesystem::path& exe_directory) {
  auto parent = exe_directory.parent_path();
  // A path too close to the root is watched itself: for "/opt" the grandparent would be "/" again.
  if (parent.empty() || parent == exe_directory) return exe_directory;
  auto grandparent = parent.parent_path();
  if (grandparent.empty() || grandparent == parent) return exe_directory;
  return grandparent;
}

int lstat_error(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? 0 : errno;
}

asio::awaitable<void> watch_app_removed(AppRemovalWatch watch, SupervisorClock& clock) {
  main_log().info("Watching for app removal: {}", watch.watched.string());
  int polls_gone = 0;
  for (;;) {
    co_await clock.sleep(kRemovalPoll);
    // Any other result, such as EACCES, starts the count again from 0.
    polls_gone = path_gone(watch.probe(watch.watched)) ? polls_gone + 1 : 0;
    if (polls_gone >= 2 && path_gone(watch.probe(watch.executable))) co_return;
  }
}

}  // namespace bm::daemon

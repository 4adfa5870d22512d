/*
 * Keeps a process-wide list of cleanup steps behind a mutex, which the first caller to run them
 * takes whole. Exiting runs that list, flushes the streams and then ends the process.
 */
#include "common/process_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

namespace bm {
namespace {

struct ExitCleanups {
  std::mutex mutex;
  std::vector<std::function<void()>> work;
  bool done = false;
};

// Never destroyed: exit paths may run while other threads still register.
ExitCleanups& cleanups() {
  static auto* instance = new ExitCleanups;
  return *instance;
}

}  // namespace

void on_process_exit(std::function<void()> cleanup) {
  std::lock_guard lock(cleanups().mutex);
  cleanups().work.push_back(std::move(cleanup));
}

void run_exit_cleanups() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(cleanups().mutex);
    if (cleanups().done) return;
    cleanups().done = true;
    // Moved out so the steps run without the mutex; a step that registers more work would
    // otherwise deadlock.
    work.swap(cleanups().work);
  }
  for (auto& step : work) step();
}

void exit_process(int code) {
  run_exit_cleanups();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _Exit need not flush stdio buffers, so the flushes have to come first.
  std::_Exit(code);
}

}  // namespace bm

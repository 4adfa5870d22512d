#pragma once
// Ends the process from any thread. Static destructors are not run (other threads may
// still use those objects); work registered with on_process_exit is done first, and
// standard output and error are flushed so that the last lines a parent reads are
// complete.
#include <functional>

namespace bm {

// Work that must be done however the process ends (through exit_process, or a stop
// signal whose handler calls run_exit_cleanups), such as undoing changes the process
// made to the system. Runs in the order registered.
void on_process_exit(std::function<void()> cleanup);

// Runs the registered work once; later calls (from any thread) return at once.
void run_exit_cleanups();

[[noreturn]] void exit_process(int code);

}  // namespace bm

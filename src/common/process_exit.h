#pragma once
// Ends the process from any thread. Static destructors are not run (other threads may
// still use those objects); standard output and error are flushed first so that the
// last lines a parent reads are complete.
namespace bm {

[[noreturn]] void exit_process(int code);

}  // namespace bm

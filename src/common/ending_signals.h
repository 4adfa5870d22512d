#pragma once
// SIGINT, SIGTERM and SIGQUIT caught for the whole process. Libraries may start threads
// before main with no signal blocked, and the kernel hands a process-directed signal to
// any thread that does not block it: only a handler installed for the process is sure to
// see the signal, whichever thread takes it. The handler only notes the signal and
// makes a descriptor readable; the program decides what a stop means.
#include "common/error.h"

namespace bm {

// Installs the handler. Call first thing in main.
Result<void> catch_ending_signals();

// Readable once an ending signal has arrived, and from then on; -1 before
// catch_ending_signals succeeded.
int ending_signal_descriptor();

// Gives the signals back their default action, for programs that do not stop on their
// own: an ending signal that arrived meanwhile now ends the process as it would have.
void release_ending_signals();

}  // namespace bm

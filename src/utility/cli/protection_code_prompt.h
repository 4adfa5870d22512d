#pragma once
// Asks for the protection code on the terminal without showing it.
#include <string>

namespace bm::utility {

// Prints "Protection Code: " on standard output and reads one line from standard input.
// On a terminal, echo is off while the line is typed and restored afterwards (also when
// the process is interrupted or stopped by a signal meanwhile), and a newline is
// printed in place of the unechoed Enter. The code is the line without its trailing
// carriage returns and line feeds; other white space stays. Empty when nothing could
// be read.
std::string prompt_protection_code();

}  // namespace bm::utility

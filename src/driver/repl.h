// The interactive session: one persistent interpreter fed one line at a time from
// standard input, with no type checking. Values of expression lines print before the
// text the line's program printed.
#pragma once

#include <string_view>

namespace kelda {

class Interp;

// Runs the session until end of input; returns the exit status (0).
int run_repl();

// One line of a session, already read: declares or runs it against `in` and prints the
// value, the diagnostic or the fault; then writes what the line's program printed.
// False when the line ended in an internal panic (reported, and the session goes on).
bool repl_line(Interp& in, std::string_view line);

}  // namespace kelda

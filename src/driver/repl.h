// The interactive session: one persistent interpreter fed one line at a time from
// standard input, with no type checking. Values of expression lines print before the
// text the line's program printed.
#pragma once

namespace kelda {

// Runs the session until end of input; returns the exit status (0).
int run_repl();

}  // namespace kelda

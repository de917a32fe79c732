// The process's standard input as lines, through one buffered reader behind one lock,
// shared by os.readline and the interactive session: bytes the buffer holds beyond a
// line stay for the next caller, so a program's os.readline gets the input line after
// the one the session read.
#pragma once

#include <expected>
#include <string>

namespace kelda {

// The next line, newline included; empty at end of input. The failure is the cause
// text (a system error, or invalid UTF-8).
std::expected<std::string, std::string> stdin_line();

}  // namespace kelda

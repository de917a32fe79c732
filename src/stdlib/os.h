// The os module: the program's arguments, environment variables, the working directory
// and lines of standard input. Failures are error values; nothing here prints.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "interp/interp.h"

namespace kelda::stdlib {

Ev os_call(Interp& in, Symbol member, std::span<Value> args);

// The next line of the process's standard input, newline included; empty at end of
// input. The failure is the cause text (a system error or invalid UTF-8). The
// interactive session reads its lines here too, so a program's os.readline gets the
// input line after the one that called it.
std::expected<std::string, std::string> stdin_line();

}  // namespace kelda::stdlib

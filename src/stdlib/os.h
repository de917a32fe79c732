// The os module: the program's arguments, environment variables, the working directory
// and lines of standard input. Failures are error values; nothing here prints.
#pragma once

#include <span>

#include "interp/interp.h"

namespace kelda::stdlib {

Ev os_call(Interp& in, Symbol member, std::span<Value> args);

}  // namespace kelda::stdlib

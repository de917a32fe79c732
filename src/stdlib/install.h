// Puts the standard library in place: declares every module to the checker's registry
// and plugs the built ones into the interpreter's. Whatever checks or runs a program
// calls it first; it does its work once per process, whichever thread calls it.
#pragma once

namespace kelda::stdlib {

void install();

}  // namespace kelda::stdlib

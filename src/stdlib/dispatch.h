// The one road from the interpreter into the standard-library modules: calls of module
// members, module constants, and the struct types a module adds to a program that
// imports it. Modules not built yet answer with the dispatch fallback fault.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "check/sigs.h"
#include "interp/interp.h"

namespace kelda::stdlib {

// `module.member(args...)`; the value, or a fault recorded in the interpreter.
Ev call(Interp& in, Symbol module, Symbol member, std::span<Value> args);
// A method of a ctx, regex or proc handle.
Ev handle_call(Interp& in, const Value& recv, Symbol method, std::span<Value> args);
// `module.member` read as a value.
Ev constant(Interp& in, Symbol module, Symbol member);
// The struct types `import "module"` adds to the program, fields in order.
const std::vector<StructShape>& module_structs(std::string_view module);

}  // namespace kelda::stdlib

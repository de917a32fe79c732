// What the interpreter calls for standard-library members and handle methods, and the
// interface through which modules plug in: the library's install registers each built
// module's functions and constants, and each handle type's methods, once, before
// anything runs; afterwards the tables are only read. Lookups go by symbol id through
// flat tables, so a call compares no strings. The interpreter includes no module.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interp/interp.h"
#include "support/symbol.h"

namespace kelda {

// A module member's implementation; `member` is its own name, for its fault texts.
using MemberFn = Ev (*)(Interp& in, Symbol member, std::span<Value> args);
// A handle method's implementation; `recv` is a SharedHandle value of the method's type.
using MethodFn = Ev (*)(Interp& in, const Value& recv, Symbol method, std::span<Value> args);

// The runtime description of a kind of handle, shared by all its values: one static
// object per type in the module (or bridge) that makes them.
struct HandleType {
  std::string_view name;  // in messages ("regex"), and the default display
  void (*drop)(SharedHandle* h) =
      nullptr;  // required: frees the object when the last reference goes
  // Appends the display text; when null a handle shows its name, a py value "<py>".
  void (*show)(std::string& out, const SharedHandle* h) = nullptr;
  // Answers a method the type does not have (its own fault text); when null, "{}.{} is
  // not implemented yet".
  MethodFn missing = nullptr;
  // Filled by register_handle.
  std::vector<MethodFn> by_id{};  // by method symbol id; null where there is none
  std::vector<Symbol> methods{};  // the registered names, in order
};

// A built module as the interpreter sees it. Constants are scalars (int, float, bool),
// which carry no count, so one value serves every thread.
struct ModuleImpl {
  Symbol name;
  std::vector<std::pair<Symbol, MemberFn>> funcs;
  std::vector<std::pair<Symbol, Value>> consts;
};

// A new slot for a module's per-run state (Interp::module_state); each module asks once.
size_t module_state_slot();

// Registration, from the library's install only.
void register_module(ModuleImpl m);
void register_handle(HandleType& t, std::span<const std::pair<Symbol, MethodFn>> methods);

// The registered modules, in the order registered.
std::span<const ModuleImpl> registered_modules();

// `module.member(args...)` for a module no program function answers: the member's
// implementation, "{}.{}: bad arguments" for a member a built module does not have as
// a function, and "{}.{} is not implemented yet" for a module not built.
Ev call_module(Interp& in, Symbol module, Symbol member, std::span<Value> args);
// `module.member` read as a value: a built module's constant, else "{}.{} is not
// implemented yet".
Ev module_constant(Interp& in, Symbol module, Symbol member);
// A method of a SharedHandle value: its type's method, else its type's `missing`, else
// "{}.{} is not implemented yet" with the type's name.
Ev call_handle_method(Interp& in, const Value& recv, Symbol method, std::span<Value> args);

}  // namespace kelda

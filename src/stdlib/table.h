// A standard-library module is one file holding one table: each member's name,
// signature and implementation, its constants, the struct types importing it adds to a
// program, and its handle types with their methods. install() hands the declarations
// to the checker's registry (lang/modules.h) and the implementations to the
// interpreter's (interp/modules.h). A module not built yet declares its members
// without implementations, and calling one faults with "{}.{} is not implemented yet".
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "interp/modules.h"
#include "lang/modules.h"

namespace kelda::stdlib {

struct MemberRow {
  std::string_view name;
  Member sig;
  MemberFn fn = nullptr;  // Func: the implementation, null while not built
  Value value;            // Const: an int, float or bool; Unit while not built
};

struct MethodRow {
  std::string_view name;
  Type sig;  // the Fn type
  MethodFn fn = nullptr;
};

struct HandleRow {
  std::string_view name;       // the struct name programs see: "Re"
  std::string_view maker;      // how a program gets one: "regex.compile()"
  HandleType* type = nullptr;  // the values' runtime description, null while not built
  std::vector<MethodRow> methods;
};

struct ModuleTable {
  std::string_view name;
  std::vector<MemberRow> members;
  std::vector<StructShape> structs;
  std::vector<HandleRow> handles;
};

// ---- writing a table ----

MemberRow func(std::string_view name, std::initializer_list<Type> params,
               std::initializer_list<Type> results, MemberFn fn = nullptr);
// A function checked by `shape` (not by a signature), taking `arity` arguments.
MemberRow shaped(std::string_view name, CheckShape shape, size_t arity, MemberFn fn = nullptr);
MemberRow constant(std::string_view name, Type ty, Value value = Value());
MethodRow method(std::string_view name, std::initializer_list<Type> params,
                 std::initializer_list<Type> results, MethodFn fn = nullptr);
FieldDecl field(std::string_view name, TypeExpr ty);
// The struct type of that bare name.
Type named(std::string_view name);

// ---- writing members ----

// The fault of a call whose arguments a member cannot take: "{module}.{member}: bad
// arguments".
Ev bad_arguments(Interp& in, std::string_view module, Symbol member);
// An error value made by the library: a message only.
Value error_value(std::string msg);

}  // namespace kelda::stdlib

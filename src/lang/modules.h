// The standard library as declared, which the checker and the interpreter must agree
// on: per module, its members with their signatures, the struct types importing it
// adds to a program, and its handle types with their methods. The library fills this
// registry once (stdlib/install) before anything is checked or run; afterwards it is
// only read, so readers on any thread that called the install, or started after it,
// need no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lang/types.h"
#include "support/symbol.h"
#include "syntax/ast.h"

namespace kelda {

// How the checker checks a call of a function member.
enum class CheckShape : uint8_t {
  Sig,      // the arguments against the signature's parameters
  NumSame,  // int or float, every argument of the first's type; gives that type
  AnyTwo,   // two single values of any types; gives error?
};

struct Member {
  enum class Kind : uint8_t { Func, Const };
  Kind kind = Kind::Const;
  // Func: the Fn type of its parameters and results; Const: the constant's type. A
  // member checked by a shape other than Sig has Unknown parameters, one per argument.
  Type ty;
  CheckShape shape = CheckShape::Sig;

  std::span<const Type> params() const { return ty.params(); }
  std::span<const Type> results() const { return ty.results(); }
};

// A struct type a module injects, with its fields in order, as type expressions.
struct StructShape {
  Symbol name;
  std::vector<FieldDecl> fields;
};
// A struct type a module injects, as the checker sees it.
struct StructType {
  Symbol name;
  std::vector<std::pair<Symbol, Type>> fields;
};

// A value type that only its module makes and programs hold and call methods on (Re).
// Programs see it as a struct without fields.
struct HandleDecl {
  Symbol name;                                   // the struct name: "Re"
  std::string_view maker;                        // how a program gets one: "regex.compile()"
  std::vector<std::pair<Symbol, Type>> methods;  // name and Fn type
  std::string_view module;                       // set by declare_module
};

struct ModuleDecl {
  std::string_view name;  // static text, as every name below
  std::vector<std::pair<Symbol, Member>> members;
  std::vector<StructShape> structs;
  std::vector<HandleDecl> handles;
};

// Adds a module; only the library's install calls it.
void declare_module(ModuleDecl m);

// The declared module names, in the order declared.
std::span<const std::string_view> std_module_names();
bool is_std_module(std::string_view name);
// The module of that name, or null.
const ModuleDecl* find_module(std::string_view name);

// Any member, whatever its check shape; null for an unknown pair.
const Member* find_member(std::string_view module, std::string_view member);
// A member with a plain signature, the ones a program may read or call by the table
// alone; nothing for an unknown pair and for members checked by another shape.
std::optional<Member> std_member(std::string_view module, std::string_view member);

// Empty for modules without struct types (and for unknown names).
const std::vector<StructShape>& struct_exprs(std::string_view module);
// struct_exprs with static types, after the module's handle types.
const std::vector<StructType>& struct_types(std::string_view module);

// The handle type of that struct name, in any module; null for none.
const HandleDecl* find_handle(Symbol name);

}  // namespace kelda

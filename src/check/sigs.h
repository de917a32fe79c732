// The standard library as the checker and the interpreter see it: the module names,
// the static signature of every module member (`std_member`), and the struct types a
// module adds to a program that imports it. The struct lists live once, as type
// expressions (`struct_exprs`, which the interpreter registers); `struct_types` is the
// checker's view derived from the same data plus the fieldless handle types.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "check/types.h"
#include "support/symbol.h"
#include "syntax/ast.h"

namespace kelda {

struct Member {
  enum class Kind : uint8_t { Func, Const };
  Kind kind = Kind::Const;
  Type ty;  // Func: the Fn type of its parameters and results; Const: the constant's type

  std::span<const Type> params() const { return ty.params(); }
  std::span<const Type> results() const { return ty.results(); }
};

// The type `error?`.
Type err_opt();

// The twelve standard-library module names, in the order the import pass lists them.
std::span<const std::string_view> std_module_names();
bool is_std_module(std::string_view name);

// The signature of a module member; nothing for an unknown pair.
std::optional<Member> std_member(std::string_view module, std::string_view member);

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

// Empty for modules without struct types (and for unknown names).
const std::vector<StructShape>& struct_exprs(std::string_view module);
// struct_exprs with static types, plus the opaque handle types (Ctx, Re, Proc).
const std::vector<StructType>& struct_types(std::string_view module);

}  // namespace kelda

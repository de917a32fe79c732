/*
 * Helpers that build module table rows (functions, shaped functions, constants, methods, fields,
 * struct types) and the two values library members return on failure. Each row helper leaves the
 * unused part empty: a null function for constants, a Unit value for functions.
 */
#include "stdlib/table.h"

#include <fmt/format.h>

#include <utility>

namespace kelda::stdlib {

MemberRow func(std::string_view name, std::initializer_list<Type> params,
               std::initializer_list<Type> results, MemberFn fn) {
  return {name, {Member::Kind::Func, ty_fn(params, results), CheckShape::Sig}, fn, Value()};
}

// Every parameter type is unknown; AnyTwo gets an error-or-none result.
MemberRow shaped(std::string_view name, CheckShape shape, size_t arity, MemberFn fn) {
  std::vector<Type> params(arity, ty_unknown());
  Type result = shape == CheckShape::AnyTwo ? err_opt() : ty_unknown();
  return {name, {Member::Kind::Func, ty_fn(params, std::span(&result, 1)), shape}, fn, Value()};
}

MemberRow constant(std::string_view name, Type ty, Value value) {
  return {name, {Member::Kind::Const, ty, CheckShape::Sig}, nullptr, std::move(value)};
}

MethodRow method(std::string_view name, std::initializer_list<Type> params,
                 std::initializer_list<Type> results, MethodFn fn) {
  return {name, ty_fn(params, results), fn};
}

FieldDecl field(std::string_view name, TypeExpr ty) {
  return {Symbol(name), std::move(ty)};
}

Type named(std::string_view name) {
  return ty_struct(Symbol(name));
}

Ev bad_arguments(Interp& in, std::string_view module, Symbol member) {
  return in.fault(fmt::format("{}.{}: bad arguments", module, member));
}

// Carries only a message, with no caller position attached.
Value error_value(std::string msg) {
  ErrVal e;
  e.msg = std::move(msg);
  return Value::err(std::move(e));
}

}  // namespace kelda::stdlib

// Static types: `Type` with its fourteen variants, their display texts,
// structural equality and the assignability relation `accepts`; `ExprTy`, the shape of a
// checked expression. Types are hash-consed: every distinct type exists once per process
// as an immutable node, so a `Type` is one pointer, copying is free and structural
// equality is pointer equality. Nodes are never freed (the set of types a program
// mentions is small and bounded by its text).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "support/symbol.h"

namespace kelda {

enum class TypeKind : uint8_t {
  Int,
  Float,
  Bool,
  Str,
  List,
  Map,
  Option,
  Fn,
  Struct,
  Err,
  Py,
  Module,
  Unit,
  Unknown,
};

struct TypeNode;

class Type {
 public:
  Type();  // Unknown
  explicit Type(const TypeNode* n) : n_(n) {}

  TypeKind kind() const;
  bool is(TypeKind k) const { return kind() == k; }
  // List and Option: the inner type. Map: the key type.
  Type elem() const;
  Type key() const { return elem(); }
  Type value() const;                     // Map
  std::span<const Type> params() const;   // Fn
  std::span<const Type> results() const;  // Fn
  Symbol name() const;                    // Struct, Module

  bool operator==(const Type& o) const { return n_ == o.n_; }
  std::string display() const;
  const TypeNode* node() const { return n_; }

 private:
  const TypeNode* n_;
};

Type ty_int();
Type ty_float();
Type ty_bool();
Type ty_str();
Type ty_err();
Type ty_py();
Type ty_unit();
Type ty_unknown();
// Any payload-free kind.
Type ty_of(TypeKind k);
Type ty_list(Type elem);
Type ty_map(Type key, Type value);
Type ty_option(Type inner);
Type ty_fn(std::span<const Type> params, std::span<const Type> results);
Type ty_fn(std::initializer_list<Type> params, std::initializer_list<Type> results);
Type ty_struct(Symbol name);
Type ty_module(Symbol name);
// The type `error?`, the last result of almost every fallible signature.
Type err_opt();

// Whether a value of type `actual` may be stored in a place of type `target`.
bool accepts(Type target, Type actual);

// A list of types in interned storage that lives as long as the process.
std::span<const Type> intern_types(std::span<const Type> types);

// The shape of a checked expression.
class ExprTy {
 public:
  enum class Kind : uint8_t { One, Multi, PyChain };

  static ExprTy of(Type t) { return ExprTy(Kind::One, t, {}); }
  // `types` must be interned storage (a Fn type's results or `intern_types`), size >= 2.
  static ExprTy multi(std::span<const Type> types) { return ExprTy(Kind::Multi, {}, types); }
  static ExprTy py_chain() { return ExprTy(Kind::PyChain, {}, {}); }

  Kind kind() const { return kind_; }
  Type one() const { return one_; }
  std::span<const Type> types() const { return multi_; }

 private:
  ExprTy(Kind k, Type one, std::span<const Type> m) : kind_(k), one_(one), multi_(m) {}
  Kind kind_;
  Type one_;
  std::span<const Type> multi_;
};

// The ExprTy of a call to a function with these results: Unit, the one result, or Multi.
ExprTy rets_ty(Type fn);
ExprTy rets_ty(std::span<const Type> results);

}  // namespace kelda

/*
 * Hash-conses static types: primitive kinds sit in a fixed array, and every compound type is found
 * or made by one process-wide Interner under a mutex, keyed by its kind and the addresses of its
 * already-interned parts, so equal structure yields the same node. List and Option wrappers are
 * also cached on the inner node for reuse without the lock. Type's accessors read node fields,
 * display renders them recursively, and accepts walks two types to decide assignability.
 */
#include "lang/types.h"

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kelda {

// Fields are read by kind: a and b point to interned child nodes, items to interned storage
// holding n_params parameter types then n_results result types. Apart from the two caches, nodes
// never change once made.
struct TypeNode {
  TypeKind kind = TypeKind::Unknown;
  uint32_t n_params = 0;
  uint32_t n_results = 0;
  const TypeNode* a = nullptr;  // List/Option inner, Map key
  const TypeNode* b = nullptr;  // Map value
  const Type* items = nullptr;  // Fn: params, then results
  Symbol name;                  // Struct, Module
  // The list and option types of this one, made on first request: wrapping a type is
  // the most common construction and needs no table lookup after the first time.
  mutable std::atomic<const TypeNode*> list_of{nullptr};
  mutable std::atomic<const TypeNode*> option_of{nullptr};
};

namespace {

// One slot per enumerator, relying on Unknown being the last one in TypeKind.
constexpr size_t kKinds = static_cast<size_t>(TypeKind::Unknown) + 1;

class Interner {
 public:
  Interner() {
    for (size_t i = 0; i < kKinds; ++i) prims_[i].kind = static_cast<TypeKind>(i);
  }

  // Primitive nodes come from the array filled in the constructor and never pass through the
  // index, so ty_of takes no lock.
  const TypeNode* prim(TypeKind k) const { return &prims_[static_cast<size_t>(k)]; }

  // Finds or makes the node described by `proto` (whose items, if any, are temporary).
  const TypeNode* intern(const TypeNode& proto) {
    // The key is built before locking, keeping that work out of the critical section.
    std::string key = key_of(proto);
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) return it->second;
    TypeNode& n = nodes_.emplace_back();
    n.kind = proto.kind;
    n.n_params = proto.n_params;
    n.n_results = proto.n_results;
    n.a = proto.a;
    n.b = proto.b;
    n.name = proto.name;
    if (proto.items != nullptr) {
      // The proto's items are temporary, so they are copied into a vector held in lists_; a deque
      // never moves its existing vectors as more are added, so the node's pointer into one stays
      // valid.
      auto& store =
          lists_.emplace_back(proto.items, proto.items + proto.n_params + proto.n_results);
      n.items = store.data();
    }
    index_.emplace(std::move(key), &n);
    return &n;
  }

 private:
  // The kind byte, then raw bytes: child node addresses, for Fn the parameter count followed by
  // every item's node address, for Struct and Module the symbol id. Children are already interned,
  // so their addresses identify them and structurally equal protos give equal keys; a Fn's result
  // count follows from the key length.
  static std::string key_of(const TypeNode& p) {
    std::string key;
    key.push_back(static_cast<char>(p.kind));
    auto put = [&](const void* ptr) {
      char raw[sizeof ptr];
      std::memcpy(raw, &ptr, sizeof ptr);
      key.append(raw, sizeof ptr);
    };
    auto put_u32 = [&](uint32_t v) {
      char raw[sizeof v];
      std::memcpy(raw, &v, sizeof v);
      key.append(raw, sizeof v);
    };
    switch (p.kind) {
      case TypeKind::List:
      case TypeKind::Option: put(p.a); break;
      case TypeKind::Map:
        put(p.a);
        put(p.b);
        break;
      case TypeKind::Fn:
        put_u32(p.n_params);
        for (uint32_t i = 0; i < p.n_params + p.n_results; ++i) put(p.items[i].node());
        break;
      case TypeKind::Struct:
      case TypeKind::Module: put_u32(p.name.id()); break;
      case TypeKind::Int:
      case TypeKind::Float:
      case TypeKind::Bool:
      case TypeKind::Str:
      case TypeKind::Err:
      case TypeKind::Py:
      case TypeKind::Unit:
      case TypeKind::Unknown: break;
    }
    return key;
  }

  std::array<TypeNode, kKinds> prims_;
  std::mutex mu_;
  std::deque<TypeNode> nodes_;  // deque: nodes never move once made
  std::deque<std::vector<Type>> lists_;
  std::unordered_map<std::string, const TypeNode*> index_;
};

// C++ runs the initialisation of a function-local static once, even when the first calls race.
Interner& interner() {
  static Interner i;
  return i;
}

// The List or Option of `inner`, cached on `inner`.
const TypeNode* wrap(const TypeNode* inner, TypeKind kind) {
  std::atomic<const TypeNode*>& cache = kind == TypeKind::List ? inner->list_of : inner->option_of;
  // A hit skips the interner. On a miss two threads may both intern, but the interner hands both
  // the same node, so the second store writes the value already there; acquire and release make
  // the node's fields visible to whoever loads the pointer.
  if (const TypeNode* c = cache.load(std::memory_order_acquire)) return c;
  TypeNode proto;
  proto.kind = kind;
  proto.a = inner;
  const TypeNode* n = interner().intern(proto);
  cache.store(n, std::memory_order_release);
  return n;
}

// A map from str to lists of int shows as "map[str][]int", an option of int as "int?", and a
// function from int and str to bool and error? as "fn(int, str) (bool, error?)"; one result takes
// no parentheses, and none shows nothing after ")".
void display_into(std::string& out, Type t) {
  switch (t.kind()) {
    case TypeKind::Int: out += "int"; return;
    case TypeKind::Float: out += "float"; return;
    case TypeKind::Bool: out += "bool"; return;
    case TypeKind::Str: out += "str"; return;
    case TypeKind::Err: out += "error"; return;
    case TypeKind::Py: out += "py"; return;
    case TypeKind::Unit: out += "()"; return;
    case TypeKind::Unknown: out += "?"; return;
    case TypeKind::Struct: out += t.name().view(); return;
    case TypeKind::Module:
      out += "module ";
      out += t.name().view();
      return;
    case TypeKind::List:
      out += "[]";
      display_into(out, t.elem());
      return;
    case TypeKind::Option:
      display_into(out, t.elem());
      out += '?';
      return;
    case TypeKind::Map:
      out += "map[";
      display_into(out, t.key());
      out += ']';
      display_into(out, t.value());
      return;
    case TypeKind::Fn: {
      out += "fn(";
      bool first = true;
      for (Type p : t.params()) {
        if (!first) out += ", ";
        first = false;
        display_into(out, p);
      }
      out += ')';
      auto rs = t.results();
      if (rs.size() == 1) {
        out += ' ';
        display_into(out, rs[0]);
      } else if (rs.size() >= 2) {
        out += " (";
        for (size_t i = 0; i < rs.size(); ++i) {
          if (i > 0) out += ", ";
          display_into(out, rs[i]);
        }
        out += ')';
      }
      return;
    }
  }
}

}  // namespace

Type::Type() : n_(interner().prim(TypeKind::Unknown)) {}

TypeKind Type::kind() const {
  return n_->kind;
}
Type Type::elem() const {
  return Type(n_->a);
}
Type Type::value() const {
  return Type(n_->b);
}
std::span<const Type> Type::params() const {
  return {n_->items, n_->n_params};
}
std::span<const Type> Type::results() const {
  // With no items the pointer stays null instead of being offset, which gives an empty span.
  return {n_->items == nullptr ? nullptr : n_->items + n_->n_params, n_->n_results};
}
Symbol Type::name() const {
  return n_->name;
}

std::string Type::display() const {
  std::string out;
  display_into(out, *this);
  return out;
}

Type ty_of(TypeKind k) {
  return Type(interner().prim(k));
}
Type ty_int() {
  return ty_of(TypeKind::Int);
}
Type ty_float() {
  return ty_of(TypeKind::Float);
}
Type ty_bool() {
  return ty_of(TypeKind::Bool);
}
Type ty_str() {
  return ty_of(TypeKind::Str);
}
Type ty_err() {
  return ty_of(TypeKind::Err);
}
Type ty_py() {
  return ty_of(TypeKind::Py);
}
Type ty_unit() {
  return ty_of(TypeKind::Unit);
}
Type ty_unknown() {
  return ty_of(TypeKind::Unknown);
}

Type ty_list(Type elem) {
  return Type(wrap(elem.node(), TypeKind::List));
}
Type ty_option(Type inner) {
  return Type(wrap(inner.node(), TypeKind::Option));
}

Type ty_map(Type key, Type value) {
  TypeNode proto;
  proto.kind = TypeKind::Map;
  proto.a = key.node();
  proto.b = value.node();
  return Type(interner().intern(proto));
}

Type ty_fn(std::span<const Type> params, std::span<const Type> results) {
  std::vector<Type> items;
  items.reserve(params.size() + results.size());
  items.insert(items.end(), params.begin(), params.end());
  items.insert(items.end(), results.begin(), results.end());
  TypeNode proto;
  proto.kind = TypeKind::Fn;
  proto.n_params = static_cast<uint32_t>(params.size());
  proto.n_results = static_cast<uint32_t>(results.size());
  proto.items = items.data();
  if (items.empty()) {
    // A non-null pointer makes intern store an item list even when both lists are empty; the key
    // is the same either way.
    static const Type none[1];
    proto.items = none;
  }
  return Type(interner().intern(proto));
}

Type ty_fn(std::initializer_list<Type> params, std::initializer_list<Type> results) {
  return ty_fn(std::span<const Type>(params.begin(), params.size()),
               std::span<const Type>(results.begin(), results.size()));
}

Type ty_struct(Symbol name) {
  TypeNode proto;
  proto.kind = TypeKind::Struct;
  proto.name = name;
  return Type(interner().intern(proto));
}

Type ty_module(Symbol name) {
  TypeNode proto;
  proto.kind = TypeKind::Module;
  proto.name = name;
  return Type(interner().intern(proto));
}

Type err_opt() {
  return ty_option(ty_err());
}

bool accepts(Type target, Type actual) {
  for (;;) {
    if (target == actual || actual.is(TypeKind::Unknown)) return true;
    switch (target.kind()) {
      case TypeKind::List:
        if (!actual.is(TypeKind::List)) return false;
        target = target.elem();
        actual = actual.elem();
        continue;
      case TypeKind::Map:
        if (!actual.is(TypeKind::Map) || !accepts(target.key(), actual.key())) return false;
        target = target.value();
        actual = actual.value();
        continue;
      case TypeKind::Option:
        // A plain value fills an option slot; otherwise compare the inner types.
        if (accepts(target.elem(), actual)) return true;
        if (!actual.is(TypeKind::Option)) return false;
        target = target.elem();
        actual = actual.elem();
        continue;
      case TypeKind::Unknown: return true;
      case TypeKind::Int:
      case TypeKind::Float:
      case TypeKind::Bool:
      case TypeKind::Str:
      case TypeKind::Fn:
      case TypeKind::Struct:
      case TypeKind::Err:
      case TypeKind::Py:
      case TypeKind::Module:
      case TypeKind::Unit: return false;
    }
    return false;
  }
}

std::span<const Type> intern_types(std::span<const Type> types) {
  // A Fn with no parameters keeps `types` as its interned results, so equal lists share storage
  // and the span lasts for the whole process.
  return ty_fn(std::span<const Type>(), types).results();
}

ExprTy rets_ty(Type fn) {
  // A function type's results already live in interned storage.
  auto rs = fn.results();
  if (rs.size() >= 2) return ExprTy::multi(rs);
  return rets_ty(rs);
}

ExprTy rets_ty(std::span<const Type> results) {
  if (results.empty()) return ExprTy::of(ty_unit());
  if (results.size() == 1) return ExprTy::of(results[0]);
  // Unit and single results need no storage; only the Multi case interns its list, as
  // ExprTy::multi requires.
  return ExprTy::multi(intern_types(results));
}

}  // namespace kelda

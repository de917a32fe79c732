// The one walk over the children of a syntax-tree node, shared by everything that
// looks inside the tree without caring about most kinds (the loader's renamer, the
// checker's assignment scans, closure capture, tools, the tests' tree printer).
//
// for_each_child(node, f) calls f on each direct child of an expression, statement,
// type, declaration or one of the pieces below, in source order, with the node's
// constness. Children are Exprs, Blocks and TypeExprs, and f must take all three. The
// pieces that pair a name or a condition with children (Param, FieldDecl, NamedArg,
// FieldInit, MapEntry, ElseIf) go to f whole when f takes them; otherwise the walk goes
// through them and f sees their parts, so nothing inside a node is ever skipped.
//
// Every kind has its own overload of `children` and there is no fallback: a kind added
// to a variant fails to compile here until it says what its children are.
//
// for_each_chain_part(expr, f) serves walks that must not recurse along a chain.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "syntax/ast.h"

namespace kelda {

// Overloaded{lambdas...}: one visitor made of several lambdas.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

namespace walk_detail {

// T is U, possibly const.
template <typename T, typename U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

// Hands a piece to f whole when f takes it, else walks through it.
template <typename F, typename P>
void piece(F& f, P& p);

template <typename F, typename V>
void each(F& f, V& items) {
  for (auto& x : items) f(x);
}
template <typename F, typename V>
void each_piece(F& f, V& items) {
  for (auto& x : items) piece(f, x);
}

// ---- Expressions ----

template <Is<IntLit> K, typename F>
void children(K&, F&) {}
template <Is<FloatLit> K, typename F>
void children(K&, F&) {}
template <Is<StrLit> K, typename F>
void children(K&, F&) {}
template <Is<BoolLit> K, typename F>
void children(K&, F&) {}
template <Is<NoneLit> K, typename F>
void children(K&, F&) {}
template <Is<Name> K, typename F>
void children(K&, F&) {}
template <Is<ListLit> K, typename F>
void children(K& k, F& f) {
  each(f, k.elems);
}
template <Is<TypedListLit> K, typename F>
void children(K& k, F& f) {
  f(k.elem_type);
  each(f, k.elems);
}
template <Is<MapLit> K, typename F>
void children(K& k, F& f) {
  f(*k.key_type);
  f(*k.value_type);
  each_piece(f, k.entries);
}
template <Is<StructLit> K, typename F>
void children(K& k, F& f) {
  each_piece(f, k.fields);
}
template <Is<Unary> K, typename F>
void children(K& k, F& f) {
  f(*k.operand);
}
template <Is<Binary> K, typename F>
void children(K& k, F& f) {
  f(*k.lhs);
  f(*k.rhs);
}
template <Is<Call> K, typename F>
void children(K& k, F& f) {
  f(*k.callee);
  each(f, k.args);
  each_piece(f, k.named_args);
}
template <Is<MethodCall> K, typename F>
void children(K& k, F& f) {
  f(*k.receiver);
  each(f, k.args);
  each_piece(f, k.named_args);
}
template <Is<Field> K, typename F>
void children(K& k, F& f) {
  f(*k.object);
}
template <Is<Index> K, typename F>
void children(K& k, F& f) {
  f(*k.object);
  f(*k.index);
}
template <Is<Slice> K, typename F>
void children(K& k, F& f) {
  f(*k.object);
  f(*k.lo);
  f(*k.hi);
}
template <Is<FnLit> K, typename F>
void children(K& k, F& f) {
  each_piece(f, k.params);
  if (k.results) each(f, *k.results);
  f(k.body);
}
template <Is<Check> K, typename F>
void children(K& k, F& f) {
  f(*k.operand);
}
template <Is<Convert> K, typename F>
void children(K& k, F& f) {
  f(k.target);
  f(*k.operand);
}

// ---- Statements ----

template <Is<Define> K, typename F>
void children(K& k, F& f) {
  f(k.value);
}
template <Is<Assign> K, typename F>
void children(K& k, F& f) {
  f(k.target);
  f(k.value);
}
template <Is<ExprStmt> K, typename F>
void children(K& k, F& f) {
  f(k.expr);
}
template <Is<Return> K, typename F>
void children(K& k, F& f) {
  each(f, k.values);
}
template <Is<If> K, typename F>
void children(K& k, F& f) {
  f(k.cond);
  f(k.then_body);
  each_piece(f, k.elifs);
  if (k.else_body) f(*k.else_body);
}
template <Is<ForRange> K, typename F>
void children(K& k, F& f) {
  f(k.iter);
  f(k.body);
}
template <Is<For> K, typename F>
void children(K& k, F& f) {
  if (k.cond) f(*k.cond);
  f(k.body);
}
template <Is<With> K, typename F>
void children(K& k, F& f) {
  f(k.expr);
  f(k.body);
}
template <Is<Break> K, typename F>
void children(K&, F&) {}
template <Is<Continue> K, typename F>
void children(K&, F&) {}

// ---- Types ----

template <Is<TypeName> K, typename F>
void children(K&, F&) {}
template <Is<ListType> K, typename F>
void children(K& k, F& f) {
  f(*k.elem);
}
template <Is<MapType> K, typename F>
void children(K& k, F& f) {
  f(*k.key);
  f(*k.value);
}
template <Is<OptionType> K, typename F>
void children(K& k, F& f) {
  f(*k.inner);
}
template <Is<FnType> K, typename F>
void children(K& k, F& f) {
  each(f, k.params);
  each(f, k.results);
}

// ---- Declarations ----

template <Is<FnDecl> K, typename F>
void children(K& k, F& f) {
  each_piece(f, k.params);
  each(f, k.results);
  f(k.body);
}
template <Is<StructDecl> K, typename F>
void children(K& k, F& f) {
  each_piece(f, k.fields);
}
template <Is<ImportDecl> K, typename F>
void children(K&, F&) {}

// ---- Pieces ----

template <Is<Param> K, typename F>
void children(K& k, F& f) {
  if (k.ty) f(*k.ty);
}
template <Is<FieldDecl> K, typename F>
void children(K& k, F& f) {
  f(k.ty);
}
template <Is<NamedArg> K, typename F>
void children(K& k, F& f) {
  f(k.value);
}
template <Is<FieldInit> K, typename F>
void children(K& k, F& f) {
  f(k.value);
}
template <Is<MapEntry> K, typename F>
void children(K& k, F& f) {
  f(k.key);
  f(k.value);
}
template <Is<ElseIf> K, typename F>
void children(K& k, F& f) {
  f(k.cond);
  f(k.body);
}

// A visitor taking anything, to ask whether a kind has children() at all.
struct AnyChild {
  template <typename T>
  void operator()(T&) const {}
};

template <typename K>
concept Walkable = requires(K& k, AnyChild& f) {
  children(k, f);
};

template <typename V>
struct AllWalkable;
template <typename... Ks>
struct AllWalkable<std::variant<Ks...>> {
  static constexpr bool value = (Walkable<Ks> && ...);
};

// Calls children() on whichever alternative `kind` holds.
template <typename V, typename F>
void visit_children(V& kind, F& f) {
  static_assert(AllWalkable<std::remove_const_t<V>>::value,
                "every alternative needs its own children() overload in syntax/walk.h");
  std::visit([&](auto& k) { children(k, f); }, kind);
}

template <Is<Expr> K, typename F>
void children(K& k, F& f) {
  visit_children(k.kind, f);
}
template <Is<Stmt> K, typename F>
void children(K& k, F& f) {
  visit_children(k.kind, f);
}
template <Is<TypeExpr> K, typename F>
void children(K& k, F& f) {
  visit_children(k.v, f);
}
template <Is<Decl> K, typename F>
void children(K& k, F& f) {
  visit_children(k, f);
}

template <typename F, typename P>
void piece(F& f, P& p) {
  if constexpr (std::is_invocable_v<F&, P&>) {
    f(p);
  } else {
    children(p, f);
  }
}

}  // namespace walk_detail

// Calls f on each direct child of `node` (an Expr, Stmt, TypeExpr, Decl or piece).
template <typename N, typename F>
requires walk_detail::Walkable<N>
void for_each_child(N& node, F&& f) {
  walk_detail::children(node, f);
}

namespace walk_detail {

// The links of one chain, innermost last; most chains fit the inline part.
template <typename E>
class LinkStack {
 public:
  void push(E* e) {
    if (n_ < kInline) {
      inline_[n_++] = e;
      return;
    }
    more_.push_back(e);
    ++n_;
  }
  size_t size() const { return n_; }
  E* operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

 private:
  static constexpr size_t kInline = 16;
  E* inline_[kInline];
  std::vector<E*> more_;
  size_t n_ = 0;
};

// f on each child of a link but its first, the spine child.
template <typename E, typename F>
void other_children(E& link, F& f) {
  bool first = true;
  auto skip_first = Overloaded{[&](Is<Expr> auto& c) {
                                 if (!first) f(c);
                                 first = false;
                               },
                               [&](auto& c) { piece(f, c); }};
  children(link, skip_first);
}

}  // namespace walk_detail

// For a walk that recurses through for_each_child and does nothing of its own at the
// links of a chain: calls f on what such a walk would reach through `e` and its chain,
// in the same order, without recursing along the chain. f gets the bottom of the chain
// (the first expression that is not a link), then each link's children other than its
// first, from the innermost link out. For an expression that is not a link, f(e).
template <typename E, typename F>
requires walk_detail::Is<E, Expr>
void for_each_chain_part(E& e, F&& f) {
  walk_detail::LinkStack<E> links;
  E* at = &e;
  while (is_link(*at)) {
    links.push(at);
    at = spine_child(*at);
  }
  f(*at);
  for (size_t i = links.size(); i-- > 0;) walk_detail::other_children(*links[i], f);
}

}  // namespace kelda

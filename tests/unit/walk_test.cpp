// The child walk's contract beyond what the tree printer (show_tree.h) already shows
// for every kind: pieces go whole to a visitor that takes them and are walked through
// otherwise, children can be changed in place, and a kind without an overload is caught
// at compile time.
#include "syntax/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "syntax/parser.h"

namespace kelda {
namespace {

static_assert(walk_detail::AllWalkable<ExprKind>::value);
static_assert(walk_detail::AllWalkable<StmtKind>::value);
static_assert(walk_detail::AllWalkable<TypeExprKind>::value);
static_assert(walk_detail::AllWalkable<Decl>::value);
struct NewKind {};
static_assert(!walk_detail::AllWalkable<std::variant<IntLit, NewKind>>::value);

Program parse_ok(const std::string& src) {
  auto r = parse(src);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r ? std::move(*r) : Program{};
}

// The one statement of `fn f() { <stmt> }`.
Stmt& only_stmt(Program& p) {
  return std::get<FnDecl>(p.decls.at(0)).body.at(0);
}

std::string name_of(const Expr& e) {
  const auto* n = std::get_if<Name>(&e.kind);
  return n != nullptr ? n->name.str() : "?";
}

TEST(Walk, PiecesGoWholeOrAreWalkedThrough) {
  Program p = parse_ok("fn f() {\nif a { } else if b(c, k: d) { }\n}");
  const Stmt& s = only_stmt(p);

  // Without an ElseIf or NamedArg overload, their parts come as children of the node.
  std::string through;
  for_each_child(s, Overloaded{[&](const Expr& e) { through += "e:" + name_of(e) + " "; },
                               [&](const Block&) { through += "{} "; }, [](const TypeExpr&) {}});
  EXPECT_EQ(through, "e:a {} e:? {} ");

  std::string whole;
  auto visitor = Overloaded{[&](const Expr& e) { whole += "e:" + name_of(e) + " "; },
                            [&](const Block&) { whole += "{} "; }, [](const TypeExpr&) {},
                            [&](const ElseIf&) { whole += "elif "; },
                            [&](const NamedArg& a) { whole += a.name.str() + ": "; }};
  for_each_child(s, visitor);
  EXPECT_EQ(whole, "e:a {} elif ");

  whole.clear();
  const Expr& call = std::get<If>(s.kind).elifs.at(0).cond;
  for_each_child(call, visitor);
  EXPECT_EQ(whole, "e:b e:c k: ");
}

TEST(Walk, TypesAreChildrenInSourceOrder) {
  Program p = parse_ok("fn f(a map[str][]int, b fn(int) bool?) (py, error?) {\n}");
  std::string seen;
  auto types = [&](auto& self, const TypeExpr& t) -> void {
    if (const auto* n = std::get_if<TypeName>(&t.v)) seen += n->name.str() + " ";
    for_each_child(t, Overloaded{[&](const TypeExpr& c) { self(self, c); }, [](const Expr&) {},
                                 [](const Block&) {}});
  };
  for_each_child(p.decls.at(0), Overloaded{[&](const TypeExpr& t) { types(types, t); },
                                           [](const Expr&) {}, [](const Block&) {}});
  EXPECT_EQ(seen, "str int int bool py error ");
}

TEST(Walk, ChangesChildrenInPlace) {
  Program p = parse_ok("fn f() {\nx := [a, g(a, k: a)][a]\n}");
  auto rename = [](auto& self, Expr& e) -> void {
    if (auto* n = std::get_if<Name>(&e.kind)) n->name = Symbol(n->name.str() + "2");
    for_each_child(e, Overloaded{[&](Expr& c) { self(self, c); }, [](Block&) {}, [](TypeExpr&) {}});
  };
  rename(rename, std::get<Define>(only_stmt(p).kind).value);
  const auto& ix = std::get<Index>(std::get<Define>(only_stmt(p).kind).value.kind);
  const auto& list = std::get<ListLit>(ix.object->kind);
  const auto& call = std::get<Call>(list.elems.at(1).kind);
  EXPECT_EQ(name_of(list.elems.at(0)), "a2");
  EXPECT_EQ(name_of(*call.callee), "g2");
  EXPECT_EQ(name_of(call.named_args.at(0).value), "a2");
  EXPECT_EQ(name_of(*ix.index), "a2");
}

}  // namespace
}  // namespace kelda

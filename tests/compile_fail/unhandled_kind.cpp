// Must fail to compile: a kind that the child walk has no children() overload for, as
// when an alternative is added to ExprKind without teaching the walk about it.
#include <variant>

#include "syntax/walk.h"

namespace {
struct NewKind {};
}  // namespace

int main() {
  std::variant<kelda::IntLit, NewKind> kind;
  auto f = kelda::Overloaded{[](const kelda::Expr&) {}, [](const kelda::Block&) {},
                             [](const kelda::TypeExpr&) {}};
  kelda::walk_detail::visit_children(kind, f);
}
